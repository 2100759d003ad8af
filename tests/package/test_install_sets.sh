#!/usr/bin/env bash
# The two sets of Debian packages (./run's and ./test's) and the build tree
# that holds only the programs, as the packaging command makes it.
# Usage: test_install_sets.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

run_set=$("$src/scripts/install-deps" --list | sort)
test_set=$("$src/scripts/install-deps" --list --test | sort)
# A newcomer's first call needs none of the test tools.
for tool in chromium postgresql nginx-light lintian appstream clang sox espeak-ng xvfb python3 \
  pulseaudio; do
  grep -qx "$tool" <<<"$run_set" && fail "./run's set has the test tool $tool"
  grep -qx "$tool" <<<"$test_set" || fail "./test's set lacks $tool"
done
# Building, packaging and running need these.
for need in build-essential cmake ninja-build qt6-base-dev qt6-httpserver-dev \
  libgsm1-dev libpulse-dev libqt6sql6-sqlite librsvg2-bin dpkg-dev; do
  grep -qx "$need" <<<"$run_set" || fail "./run's set lacks $need"
done
extra=$(comm -23 <(echo "$run_set") <(echo "$test_set"))
[ -z "$extra" ] || fail "./test's set lacks some of ./run's: $extra"
"$src/scripts/install-deps" --bogus >/dev/null 2>&1 && fail "install-deps took an unknown option"

# Without the tests and benchmarks, the build makes the three programs and
# no other executable.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work" -G Ninja -DBRIVOX_BUILD_TESTS=OFF -DBRIVOX_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configure without tests"; }
programs=$(ninja -C "$work" -t targets all | awk -F: '/EXECUTABLE_LINKER/ {print $1}' | xargs -n1 basename | sort | tr '\n' ' ')
[ "$programs" = "brivox brivox-directory brivox-echo " ] || fail "the programs-only tree builds: $programs"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install sets OK"
