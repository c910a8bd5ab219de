# shellcheck shell=bash
# Sourced by the scripts here and by .ci/run: what more than one of them
# needs. Each sets `me`, the name its lines begin with, before sourcing.

# The display every test run gets: an 800x600 Xvfb at the usual desktop
# resolution of 96 dpi, so that no test depends on the desktop it is started
# from.
xvfb=(xvfb-run --auto-servernum --server-args "-screen 0 800x600x24 -dpi 96 -nolisten tcp")

say() { echo "$me: $*"; }
die() { say "$*" >&2 && exit 1; }
need_root() { ((EUID == 0)) || die "needs root ($*)"; }

# apt, waiting for another apt to finish rather than failing on its lock.
apt=(apt-get -o DPkg::Lock::Timeout=900 -o Dpkg::Use-Pty=0 -q)
export DEBIAN_FRONTEND=noninteractive
# apt-get ARG..., with the package lists read anew first where there are none
# (a fresh system's), and once more if it fails: lists older than the mirror
# name packages it no longer holds. One line per package set up.
apt_get() { # ARG...
  local lists log
  lists=$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -print -quit 2>/dev/null)
  [[ -n $lists ]] || "${apt[@]}" update -qq
  log=$(mktemp)
  for try in 1 2; do
    if "${apt[@]}" -y "$@" >"$log" 2>&1; then
      grep -E '^Setting up ' "$log" || true
      rm -f "$log"
      return 0
    fi
    ((try == 2)) || "${apt[@]}" update -qq
  done
  grep -E '^(E|W):' "$log" >&2
  die "apt-get $* failed"
}
# PACKAGE... that dpkg does not list as installed, one a line.
not_installed() {
  local installed package
  installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null | awk '$1 == "ii" {print $2}' || :)
  for package; do grep -qxF "${package%%:*}" <<<"$installed" || echo "$package"; done
}
# Installs whichever of PACKAGE... are missing (as root).
apt_install() { # PACKAGE...
  local missing
  mapfile -t missing < <(not_installed "$@")
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  apt_get install --no-install-recommends "${missing[@]}"
}

# ctest's summary in LOG, as "PASSED FAILED SKIPPED"; fails where the run did
# not get that far. ctest counts a skipped test among those that passed and
# lists it again as "(Skipped)".
ctest_counts() { # LOG
  local counts failed total skipped
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\)$/\1 \2/p' "$1")
  [[ -n $counts ]] || return 1
  read -r failed total <<<"$counts"
  skipped=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$1" || true)
  echo "$((total - failed - skipped)) $failed $skipped"
}

# The Debian archive this machine installs from: the first "deb" source in
# /etc/apt, in the one-line or the deb822 format, not the security archive.
mirror() {
  shopt -s nullglob
  local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list) stanzas=(/etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  {
    ((${#lists[@]} == 0)) || awk '$1 == "deb" { sub(/\[[^]]*\][[:space:]]*/, ""); print $2 }' "${lists[@]}"
    ((${#stanzas[@]} == 0)) || awk '/^Types:.*deb( |$)/ { deb = 1 } /^[[:space:]]*$/ { deb = 0 }
      /^URIs:/ && deb { print $2 }' "${stanzas[@]}"
  } 2>/dev/null | grep -v -e '-security' -e '^file:' | grep -m1 /debian || die "no Debian source in /etc/apt"
}

# Root's range of subordinate ids, which unshare's --map-auto, mmdebstrap's
# and sbuild's unshare modes map root in a user namespace to: added where
# root has none, on the first line, which util-linux 2.38's --map-auto takes
# whoever's it is.
subids_for_root() {
  local file first
  for file in /etc/subuid /etc/subgid; do
    touch "$file"
    grep -q '^root:' "$file" && continue
    first=$(awk -F: 'BEGIN {end = 100000} $2 + $3 > end {end = $2 + $3} END {print end}' "$file")
    say "giving root the subordinate ids $first-$((first + 65535)) in $file"
    { echo "root:$first:65536" && cat "$file"; } >"$file.new" && mv "$file.new" "$file"
  done
}

# A tarball of a minimal SUITE for ARCHITECTURES (this machine's by default),
# VARIANT buildd (for sbuild) or minbase (for piuparts, which takes it
# gzipped, and autopkgtest's testbeds), made by mmdebstrap from this
# machine's mirror as root in a user namespace; kept in /var/cache/tolvane
# for a day. Prints its path.
debian_tarball() { # SUITE VARIANT [ARCHITECTURES]
  local suite=$1 variant=$2 architectures=${3:-$(dpkg --print-architecture)}
  local tarball=/var/cache/tolvane/$suite-${architectures//,/+}-$variant.tar
  [[ $variant == buildd ]] || tarball+=.gz
  mkdir -p /var/cache/tolvane
  if [[ -z $(find "$tarball" -mmin -1440 2>/dev/null) ]]; then
    say "mmdebstrap --variant=$variant $suite for $architectures" >&2
    mmdebstrap --quiet --mode=unshare --variant="$variant" --architectures="$architectures" \
      "$suite" "$tarball.new.${tarball#*.}" "$(mirror)" >&2 || die "mmdebstrap $suite failed"
    mv "$tarball.new.${tarball#*.}" "$tarball"
  fi
  echo "$tarball"
}

# A copy of what a clone holds (no build trees, no repository) in DIR/tolvane,
# in a directory any user may read: the clone may lie in a home no other user
# may enter.
copy_tree() { # DIR
  mkdir -p "$1/tolvane"
  chmod 755 "$1"
  tar -C "$(dirname "${BASH_SOURCE[0]}")/.." --exclude=./build --exclude=./.git -cf - . |
    tar -C "$1/tolvane" -xf -
}

# In sbuild's chroot after a cross build (scripts/check-package --host): the
# suite's `arch` tests, cross-built for ARCH and run under qemu-user, called
# directly (cmake/ARCH-toolchain.cmake): the kernel may have no binfmt_misc.
# They run in a bind mount of the chroot, made its root: sbuild's chroot is
# no mount point, which the tests that make mount namespaces need.
cross_tests() { # ARCH
  cmake -S . -B /tmp/cross --toolchain "cmake/$1-toolchain.cmake" -DBUILD_TESTING=ON >/dev/null &&
    cmake --build /tmp/cross -j "$(nproc)" >/dev/null &&
    mkdir -p /tmp/root &&
    unshare --mount --propagation unchanged sh -c 'mount --rbind / /tmp/root && exec chroot /tmp/root "$@"' cross \
      "${xvfb[@]}" ctest --test-dir /tmp/cross -L arch -j 8 --no-tests=error --output-on-failure
}
