#!/usr/bin/env bash
# Runs scripts/demo on the programs of this build and checks what a person would see: the
# scripted transcript, the real Spanish and Catalan translations, speech files of a
# plausible length, and the line that says which parts are real. Exits 77 (skipped) when
# an engine the demo needs is not installed.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
root=$1
build=$2

command -v espeak-ng > /dev/null || { echo "skipped: espeak-ng is not installed (scripts/setup installs it)"; exit 77; }
modes=$(apertium -l 2> /dev/null) || { echo "skipped: Apertium is not installed (scripts/setup installs it)"; exit 77; }
for mode in eng-spa eng-cat; do
  grep -qx "[[:space:]]*$mode" <<< "$modes" ||
    { echo "skipped: Apertium's $mode pair is not installed (scripts/setup installs it)"; exit 77; }
done

# A generous wait for the captions: the whole test suite may be running alongside.
out=$("$root/scripts/demo" --build-dir "$build" --linger 12 2>&1)
status=$?
echo "$out"
work=$(sed -n 's/^files are in //p' <<< "$out")
# kept for a look when a check fails
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" -eq 0 ] || fail "the demo exited with status $status"
for expected in \
    "[transcript] en-US: Good morning, my friends. The coffee is ready." \
    "es-ES (idx 1):  Buenos días, mis amigos. El café está a punto." \
    "ca-ES (idx 2):  Bon dia, els meus amics. El cafè és llest." \
    "real: the daemon, the AWS protocols (SigV4, HTTP/2 event streams, JSON calls), the translation (Apertium) and the speech (espeak-ng); scripted: the transcript"; do
  grep -qF -- "$expected" <<< "$out" || fail "the output lacks: $expected"
done
for idx in 1 2; do
  file=$work/out-$idx.wav
  [ -f "$file" ] || fail "no $file"
  seconds=$(soxi -D "$file")
  awk -v s="$seconds" 'BEGIN { exit !(s > 1.5 && s < 10) }' || fail "$file lasts $seconds s, not a spoken sentence"
done
rm -rf "$work"
echo "demo output checked"
