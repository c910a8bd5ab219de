#!/usr/bin/env bash
# What scripts/run asks of the machine: on one where no package is installed,
# it installs the build kit and nothing of the test or benchmark kits, then
# configures its own preset, builds and starts the program; run again, it
# asks for nothing and starts at once. dpkg-query, apt-get, sudo and cmake
# are stand-ins that record their arguments, and the program is a stand-in
# too, so nothing is installed, built or started for real.
#
# Usage: run_setup.sh SOURCE_DIR
# Runs itself in a network namespace of its own.
set -euo pipefail

# The stand-ins stand between the scripts and the package archive; should one
# be missed, the real apt-get finds no network here.
isolated_display=none
source "$(dirname "$0")/isolated.sh"

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# A copy of the scripts and presets, so that the build trees of the real
# source tree change nothing here.
mkdir -p "$work/repo/debian" "$work/bin"
cp -r "$source_dir/scripts" "$source_dir/CMakePresets.json" "$work/repo/"
cp "$source_dir/debian/control" "$work/repo/debian/"
log=$work/log

cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
# Knows the packages listed in \$INSTALLED and those apt-get has installed.
for package in "\$@"; do
  case " \$INSTALLED \$(cat '$work/installed' 2>/dev/null) " in
    *" \$package "*) echo "ii  \$package" ;;
  esac
done
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>'$log'
case " \$* " in
  *" install "*) echo "\$*" | sed 's/.* Dpkg::Use-Pty=0 //' >>'$work/installed' ;;
esac
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>'$log'
if [ "\$1" = --preset ]; then
  mkdir -p "build/\$2/CMakeFiles" && touch "build/\$2/CMakeFiles/TargetDirectories.txt"
  printf '#!/bin/sh\necho started >>"%s"\n' '$log' >"build/\$2/tolvane"
  chmod +x "build/\$2/tolvane"
fi
EOF
chmod +x "$work/bin/"*

run() {
  rm -f "$work/installed"
  INSTALLED=$1 PATH="$work/bin:$PATH" "$work/repo/scripts/run" >/dev/null
}

# The compiler and make, the package's Build-Depends but debhelper and the
# package build's tests, and the fonts.
build_kit="g++ make cmake pkgconf tcl-dev tk-dev libcurl4-openssl-dev libx11-dev libxrandr-dev libxinerama-dev \
fonts-liberation fonts-symbola"

run ""
first=$(cat "$log")
install=$(grep -E '^apt-get( .*)? install ' <<<"$first" | sed 's/.* Dpkg::Use-Pty=0 //') ||
  fail "nothing was installed: $first"
[[ $install == "$build_kit" ]] || fail "on an empty machine scripts/run asked for:
$install
instead of:
$build_kit"
grep -q 'DPkg::Lock::Timeout=' <<<"$first" || fail "apt-get does not wait for a held lock"
expected="cmake --preset run
cmake --build --preset run -j $(nproc)
started"
[[ $(grep -v '^apt-get' <<<"$first") == "$expected" ]] || fail "the first run did:
$first"

: >"$log"
run "$build_kit"
second=$(cat "$log")
expected="cmake --build --preset run -j $(nproc)
started"
[[ $second == "$expected" ]] || fail "the second run did:
$second
instead of only:
$expected"

echo "PASS: scripts/run asks an empty machine for $(wc -w <<<"$install") packages: $install;" \
  "a second run only builds and starts"
