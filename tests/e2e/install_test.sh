#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what an operator gets: the three
# programs with their manual pages and hardening, the systemd unit (its settings, its paths,
# `systemd-analyze verify`, its `security` exposure), the configuration (root-only, on the
# loopback address, kept on a second install) and the example configurations (each passes the
# checker once credentials are in), and the two Debian packages CPack makes from the same tree
# (contents, conffiles, maintainer scripts, lintian without errors or warnings).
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

for page in vqxgated vqxclient localaws; do
  [ -n "$(find "$root" -path "*/share/man/man1/$page.1.gz" -type f)" ] || fail "no manual page $page(1)"
done

# Debian's hardening: read-only relocations bound at start, stack protector and, in
# optimised builds without a sanitizer, fortified functions.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cached CMAKE_INSTALL_PREFIX)
sanitizer=$(cached VQX_SANITIZE)
fortified=yes
[ -z "$sanitizer" ] && [ "$(cached CMAKE_BUILD_TYPE)" != Debug ] || fortified=""
if [ "$(cached VQX_HARDENING)" != ON ] || [ -z "$(cached VQX_DPKG_BUILDFLAGS | grep -v NOTFOUND)" ]; then
  skip "built without the hardening flags (VQX_HARDENING off or no dpkg-buildflags), hardening not checked"
elif command -v readelf >/dev/null; then
  for program in vqxgated vqxclient localaws; do
    binary=$(find "$root" -path "*/bin/$program" -type f)
    [ -n "$binary" ] || continue
    # Into files first: grep -q stops reading early, which pipefail would count as a failure.
    readelf -lW "$binary" >"$scratch/segments.txt"
    readelf -dW "$binary" >"$scratch/dynamic.txt"
    readelf -W --dyn-syms "$binary" >"$scratch/symbols.txt"
    grep -q GNU_RELRO "$scratch/segments.txt" || fail "$program: no relro"
    grep -Eq 'BIND_NOW|FLAGS.*NOW' "$scratch/dynamic.txt" || fail "$program: not bound at start (no -z now)"
    grep -q __stack_chk_fail "$scratch/symbols.txt" || fail "$program: no stack protector"
    if [ -n "$fortified" ]; then
      grep -q '__[a-z]*_chk@' "$scratch/symbols.txt" || fail "$program: no fortified functions"
    fi
  done
else
  skip "readelf is missing (Debian package binutils), hardening not checked"
fi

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

# Until the operator chooses another address, only this machine reaches the daemon.
grep -q '"listenAddress": "127.0.0.1"' "$root$config" || fail "the configuration does not listen on 127.0.0.1 only"

# Each example configuration passes the checker once it has credentials (and, for TLS, files).
examples=$(find "$root" -path '*/share/doc/vqxgated/examples/*-example.json')
for name in aws tls metrics chain drain; do
  echo "$examples" | grep -q "/$name-example.json$" || fail "example $name-example.json is not installed"
done
mkdir -p "$scratch/tls" "$scratch/examples"
if openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$scratch/tls/server.key" \
     -out "$scratch/tls/server.pem" >/dev/null 2>&1; then
  cp "$scratch/tls/server.pem" "$scratch/tls/clients-ca.pem"
else
  skip "openssl could not make a certificate; the TLS example is checked without its files"
fi
for example in $examples; do
  filled=$scratch/examples/${example##*/}
  sed -e 's|"accessKey": ""|"accessKey": "AKIDEXAMPLE"|; s|"secretKey": ""|"secretKey": "example-secret"|' \
      -e "s|/run/credentials/vqxgated.service/|$scratch/tls/|" "$example" >"$filled"
  "$root$daemon" --check-config "$filled" >"$scratch/check-example.txt" 2>&1 ||
    { fail "example ${example##*/} does not pass the checker:"; cat "$scratch/check-example.txt"; }
done

# A second install keeps an edited configuration.
echo '{"edited": true}' >"$root$config"
DESTDIR=$root cmake --install "$build" >"$scratch/install2.log"
grep -q edited "$root$config" || fail "a second install replaced the configuration"

if command -v systemd-analyze >/dev/null; then
  # Verified where it would be installed, with its program path pointing into the scratch tree.
  mkdir -p "$scratch/verify"
  sed "s|^ExecStart=$daemon|ExecStart=$root$daemon|" "$unit" >"$scratch/verify/vqxgated.service"
  # verify reports unknown or malformed settings as warnings and still exits 0; it finds the
  # manual page of Documentation= through MANPATH.
  manpath=$(dirname "$(dirname "$(find "$root" -path '*/man1/vqxgated.1.gz' | head -1)")")
  if ! output=$(MANPATH=$manpath systemd-analyze verify "$scratch/verify/vqxgated.service" 2>&1) || [ -n "$output" ]; then
    fail "systemd-analyze verify: $output"
  fi
  # The exposure systemd estimates from the unit's sandboxing, 0 (none) to 10; 1.1 when
  # measured, so anything above 2 means a protection was lost.
  exposure=$(systemd-analyze security --offline=true "$scratch/verify/vqxgated.service" 2>&1 |
             sed -n 's/.*Overall exposure level for vqxgated.service: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 2.0) }' || fail "systemd-analyze security: exposure '$exposure' above 2.0"
else
  skip "systemd-analyze is not installed (Debian package systemd), the unit was not verified"
fi

if command -v dpkg-deb >/dev/null && [ -f "$build/CPackConfig.cmake" ]; then
  (cd "$scratch" && cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" 2>&1) ||
    { fail "cpack failed"; cat "$scratch/cpack.log"; }
  deb=$(find "$scratch/package" -maxdepth 1 -name 'vqxgated_*.deb')
  emulator_deb=$(find "$scratch/package" -maxdepth 1 -name 'vqxgated-localaws_*.deb')
  if [ -n "$deb" ] && [ -n "$emulator_deb" ]; then
    dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$scratch/contents.txt"
    for path in "$daemon" "${daemon%/*}/vqxclient" "${unit#"$root"}" "$prefix/share/doc/vqxgated/copyright" \
                "$prefix/share/doc/vqxgated/changelog.gz" "$prefix/share/man/man1/vqxgated.1.gz"; do
      grep -q " \.$path\$" "$scratch/contents.txt" || fail "the package lacks $path"
    done
    ! grep -q 'localaws' "$scratch/contents.txt" || fail "the daemon's package holds the emulator"
    dpkg-deb -c "$emulator_deb" | awk '{print $6}' >"$scratch/emulator.txt"
    for path in "${daemon%/*}/localaws" "$prefix/share/doc/vqxgated-localaws/copyright"; do
      grep -qx "\.$path" "$scratch/emulator.txt" || fail "the emulator's package lacks $path"
    done
    grep -q "^-rw------- \.$config\$" "$scratch/contents.txt" || fail "the package's configuration is not root-only"
    [ "$(dpkg-deb -f "$deb" Package)" = vqxgated ] || fail "package name"
    dpkg-deb -f "$deb" Depends | grep -q 'init-system-helpers' || fail "Depends lacks init-system-helpers"
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends lacks the shared libraries"
    # The maintainer signed the newest changelog entry; no address on localhost.
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    zcat "$root$prefix/share/doc/vqxgated/changelog.gz" 2>/dev/null | grep -m1 '^ -- ' | grep -qF -- " -- $maintainer  " ||
      fail "Maintainer '$maintainer' is not the changelog's signer"
    dpkg-deb -e "$deb" "$scratch/control"
    [ "$(cat "$scratch/control/conffiles")" = "$config" ] || fail "conffiles is not the configuration"
    for script in postinst prerm postrm; do
      [ -x "$scratch/control/$script" ] && sh -n "$scratch/control/$script" || fail "$script missing or broken"
    done
    grep -q 'deb-systemd-helper enable "$unit"' "$scratch/control/postinst" || fail "postinst does not enable the unit"
    # lintian judges the packages of an ordinary build; a sanitizer's runtime is no package's.
    if [ -n "$sanitizer" ]; then
      skip "lintian: not run on a sanitizer build"
    elif [ "$prefix" != /usr ]; then
      skip "lintian: the build's prefix is $prefix, not /usr (scripts/build configures /usr)"
    elif command -v lintian >/dev/null; then
      if ! lintian --fail-on error,warning "$deb" "$emulator_deb" >"$scratch/lintian.txt" 2>&1 ||
         grep -q '^[EW]: ' "$scratch/lintian.txt"; then
        fail "lintian:"; cat "$scratch/lintian.txt"
      fi
    else
      skip "lintian is not installed (scripts/setup installs it), the packages were not judged"
    fi
  else
    fail "cpack did not make both packages"
    cat "$scratch/cpack.log"
  fi
else
  skip "dpkg-deb or the CPack configuration is missing, no package was built"
fi

[ "$failures" -eq 0 ] && echo "install tree and package: all checks passed"
exit "$failures"
