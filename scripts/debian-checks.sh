# Sourced by scripts/check-package after scripts/package-steps.sh, as root:
# the checks Debian's own packaging CI runs on a package by default, beyond
# lintian and autopkgtest. Each uses `source_dir`, `out`, `apt`, `step` and
# `builder` as package-steps.sh's do, and `$deb`, the full build's binary
# package.

# The tools these checks need, for the caller's apt-get install: Debian 13's
# piuparts makes its chroots with debootstrap but does not depend on it.
debian_checkers=(piuparts debootstrap blhc dpkg-dev git)

# blhc on the arch-only build's log (check_partial_builds makes it): every
# compiler and linker line has the flags dpkg-buildflags gives
# (hardening=+all, so bindnow too), and nothing is built without them.
# --debian, as Debian's own CI runs it: Debian's GCC makes every program
# position-independent without a flag on the line. That build runs one job
# at a time: in a parallel build's log, make's progress lines and the
# compiler lines they announce come apart, and blhc then takes a progress
# line for a build that hides its commands.
check_build_flags() {
  local log=$out/build-B/build.log
  step "blhc --debian --all on the arch-only build's log"
  blhc --debian --all "$log" >"$out/blhc.log" 2>&1 || {
    cat "$out/blhc.log"
    step "blhc found compiler or linker lines without the build flags"
    exit 1
  }
  cat "$out/blhc.log"
  step "blhc: $(wc -l <"$out/blhc.log") findings"
}

# The three partial builds a Debian archive makes of a source package, each
# from a clean copy of the tree as the building user: source only (-S, what
# an upload holds), architecture-dependent only (-B, what each buildd makes)
# and architecture-independent only (-A, the arch: all buildd's). This
# package has no arch: all package, and dpkg-buildpackage -A then stops at
# its .buildinfo ("no binary artifacts"), so that build runs the targets
# -A runs (clean, build-indep, binary-indep), which must succeed and make
# nothing. The full build already ran the package's tests: these leave
# them out.
check_partial_builds() {
  local variant dir started
  local -A how=([-S]="-S" [-B]="-B" [-A]="-A -T clean,build-indep,binary-indep")
  for variant in -S -B -A; do
    dir=$out/build$variant
    rm -rf "$dir"
    copy_tree "$dir"
    chown -R "$builder:$builder" "$dir"
    started=$SECONDS
    # shellcheck disable=SC2086 # the options, split
    (cd "$dir/tolvane" && runuser -u "$builder" -- env DEB_BUILD_OPTIONS="nocheck parallel=1" \
      dpkg-buildpackage ${how[$variant]} -us -uc) >"$dir/build.log" 2>&1 || {
      tail -n 30 "$dir/build.log"
      step "dpkg-buildpackage ${how[$variant]} failed"
      exit 1
    }
    step "dpkg-buildpackage ${how[$variant]}: made $(cd "$dir" && shopt -s nullglob &&
      files=(*.dsc *.tar.* *.deb *.changes) && echo "${files[@]:-nothing}"), in $(seconds_since "$started") s"
  done
  # What each made: the source alone; the one binary package; nothing.
  if compgen -G "$out/build-S/*.deb" >/dev/null; then
    step "the source-only build made a binary package"
    exit 1
  fi
  compgen -G "$out/build-B/tolvane_*.deb" >/dev/null || {
    step "the arch-only build made no tolvane .deb"
    exit 1
  }
  if compgen -G "$out/build-A/*.deb" >/dev/null; then
    step "the arch-independent build made a binary package"
    exit 1
  fi
}

# The suite this system is and the Debian archive it installs from, for
# piuparts' chroots, as "SUITE MIRROR": the first "deb" source of its own
# release in /etc/apt. Unstable calls itself by the next release's name in
# /etc/os-release, and its source by "sid".
debian_suite_and_mirror() {
  local suite mirror
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
  mirror=$("$source_dir/scripts/fresh-debian" --mirror)
  if [[ -z $mirror ]] && grep -q '/sid$' /etc/debian_version; then
    suite=sid
    mirror=$(awk '$1 == "deb" && $3 == "sid" { print $2; exit }' /etc/apt/sources.list)
  fi
  [[ -n $mirror ]] || {
    step "no Debian source for this release in /etc/apt" >&2
    exit 1
  }
  echo "$suite $mirror"
}

# The tree of the version before this one in debian/changelog, in DIR/tolvane:
# from git, the newest commit whose changelog's top entry is that version
# (the last one before this version);
# without a repository (a copied tree), this tree with the changelog's top
# entry taken off, which keeps the packaging the same and so tests less.
previous_tree() { # DIR
  local previous commit version
  previous=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -o1 -c1 -SVersion)
  [[ -n $previous ]] || {
    step "debian/changelog has a single version: nothing to upgrade from"
    exit 1
  }
  mkdir -p "$1/tolvane"
  # The clone may belong to another user than root, who runs this.
  local git=(git -c safe.directory="$source_dir" -C "$source_dir")
  if "${git[@]}" rev-parse -q --verify HEAD >/dev/null 2>&1; then
    for commit in $("${git[@]}" log --format=%H); do
      version=$("${git[@]}" show "$commit:debian/changelog" | dpkg-parsechangelog -l- -SVersion)
      if [[ $version == "$previous" ]]; then
        "${git[@]}" archive "$commit" | tar -C "$1/tolvane" -xf -
        step "version $previous from git, commit $("${git[@]}" rev-parse --short "$commit")"
        return 0
      fi
    done
  fi
  copy_tree "$1"
  awk 'NR > 1 && /^[^ ]/ { keep = 1 } keep' "$source_dir/debian/changelog" >"$1/tolvane/debian/changelog"
  step "version $previous: no git history here, so this tree with the changelog's top entry taken off"
}

# piuparts on $deb: in a minimal chroot of this system's release made by
# debootstrap from its own mirror, the package installed and purged (nothing
# left behind, no broken symlinks, no files of other packages touched); and,
# in another, the previous version in debian/changelog installed, upgraded
# to this one and purged. The previous version is built here and given to
# piuparts as the archive's version, from a local repository.
check_install_upgrade_purge() {
  local repo=$out/previous suite_and_mirror suite mirror started
  suite_and_mirror=$(debian_suite_and_mirror)
  read -r suite mirror <<<"$suite_and_mirror"
  step "building the previous version for the upgrade"
  rm -rf "$repo"
  previous_tree "$repo/source"
  chown -R "$builder:$builder" "$repo"
  started=$SECONDS
  (cd "$repo/source/tolvane" && runuser -u "$builder" -- env DEB_BUILD_OPTIONS=nocheck \
    dpkg-buildpackage -b -us -uc) >"$repo/build.log" 2>&1 || {
    tail -n 30 "$repo/build.log"
    step "the previous version does not build"
    exit 1
  }
  mv "$repo"/source/tolvane_*.deb "$repo/"
  (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
  step "built $(cd "$repo" && echo tolvane_*.deb) in $(seconds_since "$started") s"
  step "piuparts $(basename "$deb"): install and purge, and the upgrade from $(cd "$repo" &&
    dpkg-deb -f tolvane_*.deb Version), on $suite"
  started=$SECONDS
  # piuparts keeps its chroots in TMPDIR: under $out, on a disk, not in a
  # small /tmp.
  mkdir -p "$out/piuparts-tmp"
  # A system told to take its mirror's Release files past their
  # Valid-Until date (a mirror kept as a snapshot) tells piuparts' too.
  local valid_until=()
  apt-config dump Acquire::Check-Valid-Until | grep -qi '"false"' && valid_until=(--no-check-valid-until)
  piuparts --tmpdir="$out/piuparts-tmp" --mirror="$mirror" "${valid_until[@]}" \
    --distribution="$suite" \
    --bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./" \
    --log-file="$out/piuparts.log" "$deb" >/dev/null 2>&1 || {
    grep -E '(ERROR|FAIL):' "$out/piuparts.log" | tail -n 20
    tail -n 30 "$out/piuparts.log"
    step "piuparts failed, after $(seconds_since "$started") s (its log: $out/piuparts.log)"
    exit 1
  }
  # Which versions it installed, and in which order, and its verdicts.
  grep -E 'PASS:|(Unpacking|Setting up|Removing|Purging configuration files for) tolvane ' \
    "$out/piuparts.log" | sed -E 's/^[0-9]+m[0-9.]+s //' || true
  step "piuparts: $(grep -oE 'PASS: .*' "$out/piuparts.log" | tail -n 1), in $(seconds_since "$started") s"
}
