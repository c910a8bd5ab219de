# Sourced by scripts/check-package and scripts/check-arm64, as root: the steps
# both take around a package they build. Each sets `source_dir` (the tree),
# `out` (where the build and its logs go), `apt` and `step` (how its lines
# begin) before calling them.

# The user the packages are built as: Rules-Requires-Root: no says that
# nothing in the build needs root.
builder=tolvane-build
seconds_since() { echo $((SECONDS - $1)); }

# A clean copy of the tree in $out, owned by the building user.
prepare_build() {
  id "$builder" >/dev/null 2>&1 ||
    useradd --system --user-group --create-home --home-dir "/var/lib/$builder" --shell /bin/sh "$builder"
  rm -rf "$out"
  copy_tree "$out"
  chown -R "$builder:$builder" "$out"
}

# A copy of what a clone holds: no build trees, no repository.
copy_tree() { # DIRECTORY: made, holding the copy as tolvane/
  mkdir -p "$1/tolvane"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$1/tolvane" -xf -
}

# lintian on the .changes in $out: everything it says is printed, and any
# error or warning ends the check.
lint_changes() {
  step "lintian on $(basename "$out"/*.changes): half a minute or so before it says anything"
  lintian --info --display-info --pedantic --fail-on error,warning "$out"/*.changes |
    tee "$out/lintian.log"
  step "lintian: $(grep -c '^E: ' "$out/lintian.log" || true) errors," \
    "$(grep -c '^W: ' "$out/lintian.log" || true) warnings"
}

# What autopkgtest said in $out/autopkgtest.log, and the end of the check
# unless STATUS, its exit status, is 0: 2 is a skipped test, 8 no test that
# is not superficial.
report_autopkgtest() { # STATUS
  sed -n '/@@@@ summary/,/^autopkgtest/p' "$out/autopkgtest.log" |
    { grep -Ev '^(autopkgtest|@@@)' || true; }
  grep -E '^(PASS|FAIL)' "$out/autopkgtest.log" || true
  (($1 == 0)) || {
    tail -n 40 "$out/autopkgtest.log"
    step "autopkgtest ended with status $1"
    exit 1
  }
}
