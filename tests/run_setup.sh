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
# Plans the Build-Depends as missing until a build-dep has run, or while
# \$INSTALLED does not name them as "build-depends".
echo "apt-get \$*" >>'$log'
case " \$* " in
  *" -s "*" build-dep "*)
    case " \$INSTALLED \$(cat '$work/installed' 2>/dev/null) " in
      *" build-depends "*) echo "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded." ;;
      *) echo "Inst cmake (3.25.1-1 Debian:12/stable [amd64])" ;;
    esac ;;
  *" build-dep "*) printf ' build-depends ' >>'$work/installed' ;;
  *" install "*) printf ' %s ' "\$(echo "\$*" | sed 's/.* install //')" >>'$work/installed' ;;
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

# What debian/control's Build-Depends name but the package build's tests,
# which bring the compiler and make, then the fonts.
build_dep="-q -y -P nocheck build-dep ./"
fonts="fonts-liberation fonts-symbola"
install="-q -y install --no-install-recommends $fonts"

run ""
first=$(cat "$log")
# What it installs: neither the plans (-s) nor the package lists' updates.
asked=$(grep -F ' Dpkg::Use-Pty=0 ' <<<"$first" | grep -v -e ' -s ' -e ' update' |
  sed 's/.* Dpkg::Use-Pty=0 //') || fail "nothing was installed: $first"
[[ $asked == "$build_dep
$install" ]] || fail "on an empty machine scripts/run asked apt-get for:
$asked
instead of:
$build_dep
$install"
grep -q 'DPkg::Lock::Timeout=' <<<"$first" || fail "apt-get does not wait for a held lock"
expected="cmake --preset run
cmake --build --preset run -j $(nproc)
started"
[[ $(grep -v '^apt-get' <<<"$first") == "$expected" ]] || fail "the first run did:
$first"

: >"$log"
run "build-depends $fonts"
second=$(grep -v -- '^apt-get .* -s ' "$log")
expected="cmake --build --preset run -j $(nproc)
started"
[[ $second == "$expected" ]] || fail "the second run did:
$second
instead of only:
$expected"

echo "PASS: scripts/run asks an empty machine for the Build-Depends without the package" \
  "build's tests, and for $fonts; a second run only builds and starts"
