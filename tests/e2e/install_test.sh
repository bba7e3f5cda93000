#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what an operator gets: the three
# programs, the systemd unit (its settings, its paths, `systemd-analyze verify`), the example
# configuration (root-only, every key known to the checker, kept on a second install), and the
# Debian package CPack makes from the same tree (contents, conffiles, maintainer scripts).
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; }

root=$scratch/root
DESTDIR=$root cmake --install "$build" >"$scratch/install.log"

for program in vqxgated vqxclient localaws; do
  found=$(find "$root" -path "*/bin/$program" -type f -perm -u+x)
  [ -n "$found" ] || fail "$program is not installed in a bin/ folder"
done

unit=$(find "$root" -path '*/lib/systemd/system/vqxgated.service' -type f)
[ -n "$unit" ] || { fail "no unit in a lib/systemd/system folder"; exit 1; }
for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict Restart=on-failure \
            'Environment=CORVEL_LOG_USE_COLORS=n CORVEL_LOG_LEVEL=3' 'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done
# The paths the unit names are the ones installed.
daemon=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
config=$(sed -n 's/^LoadCredential=vqxgated.json:\(.*\)$/\1/p' "$unit")
[ -x "$root$daemon" ] || fail "ExecStart names $daemon, which is not installed"
[ -f "$root$config" ] || fail "LoadCredential names $config, which is not installed"
[ "$(stat -c %a "$root$config")" = 600 ] || fail "the configuration is readable by others"

# The example is complete but for the two secrets the operator fills in.
if "$root$daemon" --check-config "$root$config" >"$scratch/check.txt"; then
  fail "the example passed the check with empty credentials"
fi
grep -q 'settings.aws.authentication.accessKey: empty' "$scratch/check.txt" &&
  grep -q 'settings.aws.authentication.secretKey: empty' "$scratch/check.txt" &&
  grep -q ': 2 problems$' "$scratch/check.txt" || { fail "unexpected check of the example:"; cat "$scratch/check.txt"; }

# A second install keeps an edited configuration.
echo '{"edited": true}' >"$root$config"
DESTDIR=$root cmake --install "$build" >"$scratch/install2.log"
grep -q edited "$root$config" || fail "a second install replaced the configuration"

if command -v systemd-analyze >/dev/null; then
  # Verified where it would be installed, with its program path pointing into the scratch tree.
  mkdir -p "$scratch/verify"
  sed "s|^ExecStart=$daemon|ExecStart=$root$daemon|" "$unit" >"$scratch/verify/vqxgated.service"
  # verify reports unknown or malformed settings as warnings and still exits 0.
  if ! output=$(systemd-analyze verify "$scratch/verify/vqxgated.service" 2>&1) || [ -n "$output" ]; then
    fail "systemd-analyze verify: $output"
  fi
else
  skip "systemd-analyze is not installed (Debian package systemd), the unit was not verified"
fi

if command -v dpkg-deb >/dev/null && [ -f "$build/CPackConfig.cmake" ]; then
  (cd "$scratch" && cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1) ||
    { fail "cpack failed"; cat "$scratch/cpack.log"; }
  deb=$(find "$scratch/package" -maxdepth 1 -name 'vqxgated_*.deb')
  if [ -n "$deb" ]; then
    dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$scratch/contents.txt"
    for path in "$daemon" "${daemon%/*}/vqxclient" "${daemon%/*}/localaws" "${unit#"$root"}"; do
      grep -q " \.$path\$" "$scratch/contents.txt" || fail "the package lacks $path"
    done
    grep -qx -- "-rw------- .$config" "$scratch/contents.txt" || fail "the package's configuration is not root-only"
    [ "$(dpkg-deb -f "$deb" Package)" = vqxgated ] || fail "package name"
    dpkg-deb -f "$deb" Depends | grep -q 'init-system-helpers' || fail "Depends lacks init-system-helpers"
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks the shared libraries"
    dpkg-deb -e "$deb" "$scratch/control"
    [ "$(cat "$scratch/control/conffiles")" = "$config" ] || fail "conffiles is not the configuration"
    for script in postinst prerm postrm; do
      [ -x "$scratch/control/$script" ] && sh -n "$scratch/control/$script" || fail "$script missing or broken"
    done
    grep -q 'deb-systemd-helper enable "$unit"' "$scratch/control/postinst" || fail "postinst does not enable the unit"
  else
    fail "cpack made no package"
    cat "$scratch/cpack.log"
  fi
else
  skip "dpkg-deb or the CPack configuration is missing, no package was built"
fi

[ "$failures" -eq 0 ] && echo "install tree and package: all checks passed"
exit "$failures"
