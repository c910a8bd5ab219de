# Sourced by scripts/check-package and scripts/check-arch, as root: the steps
# both take around a package they build. Each sets `source_dir` (the tree),
# `out` (where the build's results and logs go), `apt` and `step` (how its
# lines begin) before calling them.

# The user the packages are built as: Rules-Requires-Root: no says that
# nothing in the build needs root.
builder=tolvane-build
seconds_since() { echo $((SECONDS - $1)); }

# $out afresh, and a clean copy of the tree where the building user builds
# it: in a directory of its own under /var/tmp, since the tree may lie in a
# home directory that no other user may enter (mode 0700, Debian 13's default
# for new users).
prepare_build() {
  id "$builder" >/dev/null 2>&1 ||
    useradd --system --user-group --create-home --home-dir "/var/lib/$builder" --shell /bin/sh "$builder"
  rm -rf "$out"
  mkdir -p "$out"
  build_dir=$(mktemp -d /var/tmp/tolvane-build.XXXXXX)
  copy_tree "$build_dir"
  chown -R "$builder:$builder" "$build_dir"
}

# dpkg-buildpackage ARG... as the building user in the copy prepare_build
# made; its log, the packages it made and the built tree (tolvane/, which the
# autopkgtests are run from, and which autopkgtest takes for built by its
# debian/files) go to $out.
build_package() { # ARG...
  local status=0
  (cd "$build_dir/tolvane" && runuser -u "$builder" -- dpkg-buildpackage "$@") >"$out/build.log" 2>&1 ||
    status=$?
  find "$build_dir" -maxdepth 1 -type f -exec mv -t "$out" {} +
  mv "$build_dir/tolvane" "$out/tolvane"
  rm -rf "$build_dir"
  ((status == 0)) || {
    tail -n 40 "$out/build.log"
    step "dpkg-buildpackage $* failed"
    return 1
  }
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
# is not superficial. Then each failed test's own output is shown, or the
# log's end where no test's is there (the testbed never came up, say).
report_autopkgtest() { # STATUS
  sed -n '/@@@@ summary/,/^autopkgtest/p' "$out/autopkgtest.log" |
    { grep -aEv '^(autopkgtest|@@@)' || true; }
  grep -aE '^(PASS|FAIL)' "$out/autopkgtest.log" || true
  (($1 == 0)) || {
    local failed shown=0
    while read -r failed; do
      step "what $failed said:"
      sed -n "/: test $failed: \[-*\$/,/: test $failed: -*\]\$/p" "$out/autopkgtest.log" | tail -n 40
      shown=1
    done < <(sed -n '/@@@@ summary/,$ s/^\([^ ]*\) *FAIL.*/\1/p' "$out/autopkgtest.log")
    ((shown)) || tail -n 40 "$out/autopkgtest.log"
    step "autopkgtest ended with status $1"
    exit 1
  }
}

# The Depends of every test in debian/tests/control but the package's own
# (@), one a line.
test_depends() {
  control_tests | cut -f2 | tr ',' '\n' | sed 's/[[:space:]]//g; /^@$/d; /^$/d' | sort -u
}

# --- what software centres read ---------------------------------------------
# The package's AppStream metainfo and menu entry, unpacked in ROOT: both
# valid, with nothing the validators would mention (--pedantic), and the
# component as a distribution's catalogue lists it, made by appstreamcli
# compose from the package's files; each ends the check on any finding.
check_appstream() { # ROOT
  local root=$1 metainfo entry findings
  metainfo=$(echo "$root"/usr/share/metainfo/*.metainfo.xml)
  entry=$root/usr/share/applications/$(basename "$metainfo" .metainfo.xml).desktop
  [[ -f $metainfo && -f $entry ]] || {
    step "no metainfo, or no menu entry of the same id: $(cd "$root/usr/share" && echo metainfo/* applications/*)"
    return 1
  }
  step "appstreamcli $(appstreamcli --version | awk '{print $NF}') validate --no-net --pedantic $(basename "$metainfo")"
  appstreamcli validate --no-net --pedantic --no-color "$metainfo" >"$out/appstream.log" 2>&1 || true
  cat "$out/appstream.log"
  # Any finding ends the check (--strict would let a pedantic one through),
  # but one: AppStream before 1.0 (Debian 12's 0.16) does not know the
  # <developer> tag that later ones ask for, and says so as an info. No way
  # of naming the developer passes both (the metainfo says what each says),
  # and the software centres read it with 1.0 and later.
  findings=$(grep -E '^[EWIP]: ' "$out/appstream.log" || true)
  if [[ $(appstreamcli --version | awk '{print $NF}') == 0.* ]]; then
    findings=$(grep -Ev '^I: [^ ]+ unknown-tag developer$' <<<"$findings" || true)
  fi
  [[ -z $findings && $(cat "$out/appstream.log") == *"Validation was successful"* ]] || {
    step "appstreamcli validate: findings on $(basename "$metainfo")"
    return 1
  }
  findings=$(desktop-file-validate "$entry" 2>&1) || true
  [[ -z $findings ]] || {
    echo "$findings"
    step "desktop-file-validate: findings on $(basename "$entry")"
    return 1
  }
  step "desktop-file-validate $(basename "$entry"): no finding"
  rm -rf "$out/compose"
  appstreamcli compose --no-net --result-root="$out/compose" --origin=tolvane "$root" \
    >"$out/compose.log" 2>&1 || {
    cat "$out/compose.log"
    return 1
  }
  step "appstreamcli compose lists, from the package's files:"
  zcat "$out"/compose/usr/share/swcatalog/xml/tolvane.xml.gz
}

# --- installed on this machine ----------------------------------------------
# The package installed with apt-get as a user installs it, its program
# started as the window autopkgtest checks (debian/tests/window, on
# /usr/bin/tolvane), then purged: dpkg no longer knows it, and none of its
# files or directories is left. A tolvane installed already stays as it is,
# and the check says so. Root's run of the test suite of an older tree
# installs it too, under the same lock.
install_and_purge() { # DEB
  local deb=$1
  exec 9>/run/lock/tolvane-install-test.lock
  flock -w 600 9 || {
    step "another run held the system's tolvane for ten minutes"
    return 1
  }
  if [[ $(dpkg-query -W -f='${db:Status-Status}' tolvane 2>/dev/null || true) =~ ^(|not-installed)$ ]] &&
    [[ ! -e /usr/bin/tolvane && ! -e /usr/share/tolvane ]]; then
    :
  else
    step "this machine has a tolvane installed already: not installing $(basename "$deb") over it"
    exec 9>&-
    return 0
  fi
  step "installing $(basename "$deb") on this machine with apt-get, to start /usr/bin/tolvane;" \
    "it is purged again afterwards"
  installed_here=1
  mapfile -t depends < <(test_depends)
  "${apt[@]}" install -y --no-install-recommends "$deb" "${depends[@]}" >"$out/install.log" 2>&1 || {
    tail -n 20 "$out/install.log"
    return 1
  }
  [[ $(dpkg-query -W -f='${db:Status-Status}' tolvane) == installed ]] || {
    step "dpkg does not list tolvane as installed"
    return 1
  }
  (cd "$out/tolvane" && debian/tests/window) >"$out/installed-window.log" 2>&1 || {
    cat "$out/installed-window.log"
    step "the installed /usr/bin/tolvane failed debian/tests/window"
    return 1
  }
  step "$(grep '^PASS' "$out/installed-window.log")"
  purge_installed
  local left=() path
  # Its files, and the directories that are its own.
  while read -r path; do
    [[ -e /$path || -L /$path ]] && left+=("/$path")
  done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' |
    grep -E -v '(^|/)$'; printf '%s\n' usr/share/tolvane usr/share/doc/tolvane)
  [[ $(dpkg-query -W -f='${db:Status-Status}' tolvane 2>/dev/null || true) =~ ^(|not-installed)$ ]] || {
    step "dpkg still knows tolvane after the purge"
    return 1
  }
  ((${#left[@]} == 0)) || {
    step "left after the purge: ${left[*]}"
    return 1
  }
  step "purged: dpkg knows no tolvane, and none of its $(dpkg-deb -c "$deb" | grep -vc '/$') files is left"
  exec 9>&-
}
installed_here=0
purge_installed() {
  ((installed_here)) || return 0
  "${apt[@]}" purge -y tolvane >"$out/purge.log" 2>&1 || dpkg --purge tolvane >>"$out/purge.log" 2>&1 || true
  installed_here=0
}

# --- a clean testbed --------------------------------------------------------
# autopkgtest's unshare runner unpacks a minimal system of this machine's
# release, in user, mount, PID, IPC, UTS and cgroup namespaces of its own,
# as root of a user namespace, and autopkgtest installs there the package
# and a test's Depends, and nothing else; it unpacks the system afresh
# before any test whose Depends lack something installed, so each test has
# the package and its own Depends only (apt-utils aside, which autopkgtest
# takes to serve the package in any testbed). The whole run here is in
# a network namespace of its own as well, holding only loopback, so the
# testbed is a container as autopkgtest means one (isolation-container:
# ports of its own), and nothing in it reaches a network: it installs from
# an archive on this machine holding what the package and the tests' Depends
# pull into a minimal system, fetched beforehand, bound in as
# /srv/tolvane-archive.

# The minimal system, as $testbed/system.tar, and the archive beside it, for
# the package DEB, with PACKAGE... installed in the system itself (an
# emulator that the tests call the program through, say). The system is of
# this machine's architecture; a DEB of another one has its architecture
# added to the system's dpkg, so that the package and its libraries come for
# that one through multiarch, and the tests' own tools for this one.
# $testbed is a directory of its own under /var/tmp, which the testbed's root
# (root in a user namespace, which may not enter the directories of other
# users) can read wherever the tree lies; remove_testbed deletes it.
make_testbed() { # DEB [PACKAGE...]
  local deb=$1 suite arch architectures
  shift
  arch=$(dpkg-deb -f "$deb" Architecture)
  architectures=$(dpkg --print-architecture)
  [[ $arch == "$architectures" || $arch == all ]] || architectures+=,$arch
  local include=()
  (($#)) && include=("--include=$(IFS=,; echo "$*")")
  testbed=$(mktemp -d /var/tmp/tolvane-testbed.XXXXXX)
  chmod 755 "$testbed"
  local root=$testbed/root archive=$testbed/archive
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  shopt -s nullglob
  local sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  local present=()
  for file in "${sources[@]}"; do [[ -s $file ]] && present+=("$file"); done
  step "mmdebstrap --variant=minbase $suite for $architectures${1:+ with $*}, from this machine's apt sources"
  local started=$SECONDS
  mkdir -p "$archive/partial"
  mmdebstrap --quiet --variant=minbase --mode=root --architectures="$architectures" "${include[@]}" \
    "$suite" "$root" "${present[@]}" \
    >"$out/mmdebstrap.log" 2>&1 || {
    tail -n 20 "$out/mmdebstrap.log"
    return 1
  }
  # What the system lacks of the package's and the tests' dependencies, as
  # apt resolves them against the system's own package list; and apt-utils,
  # which autopkgtest installs in any testbed to serve it the package.
  mapfile -t depends < <(test_depends)
  "${apt[@]}" -o Dir::State::status="$root/var/lib/dpkg/status" -o Dir::Cache::archives="$archive" \
    install --download-only --no-install-recommends -y "$deb" "${depends[@]}" apt-utils \
    >"$out/testbed-download.log" 2>&1 || {
    tail -n 20 "$out/testbed-download.log"
    return 1
  }
  rm -rf "$archive/partial" "$archive/lock"
  (cd "$archive" && apt-ftparchive packages . >Packages)
  rm -f "$root"/etc/apt/sources.list.d/* "$root/etc/apt/sources.list"
  echo 'deb [trusted=yes] file:/srv/tolvane-archive ./' >"$root/etc/apt/sources.list"
  tar -C "$root" -cf "$testbed/system.tar" .
  rm -rf "$root"
  step "testbed ready in $(seconds_since "$started") s: a system of" \
    "$(du -h "$testbed/system.tar" | cut -f1), $(find "$archive" -name '*.deb' | wc -l) packages in its archive"
}
remove_testbed() { [[ -z ${testbed-} ]] || rm -rf "$testbed"; }

# The runner autopkgtest is given, in $out/bin: the unshare runner, which
# says what it gives, and that it is a container; and, where the runner's
# own unshare would fail, one that the runner finds first on its PATH, as
# its manual suggests:
# - inside a chroot, as in scripts/fresh-debian's systems, the kernel
#   refuses a user namespace: the testbed's root is then this system's
#   root, in all the other namespaces (util-linux 2.41 would wait for ever);
# - util-linux 2.38 (Debian 12) takes --map-auto's ids from the first line
#   of /etc/subuid, whoever's it is: this one maps the caller's own.
# Root needs a range of subordinate ids of its own for the user namespace:
# one is added after the highest in use if it has none.
prepare_runner() {
  local file
  for file in /etc/subuid /etc/subgid; do
    [[ -e $file ]] || touch "$file"
    grep -q '^root:' "$file" && continue
    local first
    first=$(awk -F: 'BEGIN {end = 100000} $2 + $3 > end {end = $2 + $3} END {print end}' "$file")
    step "giving root the subordinate ids $first-$((first + 65535)) in $file, for the testbed's user namespace"
    echo "root:$first:65536" >>"$file"
  done
  mkdir -p "$out/bin"
  if ! timeout 10 /usr/bin/unshare --map-root-user true 2>/dev/null; then
    step "no user namespace here (as in a chroot): the testbed's root is this system's, in namespaces of its own"
    cat >"$out/bin/unshare" <<'SHELL'
#!/bin/sh
for arg do
  shift
  case $arg in
    --map-auto | --map-root-user | --user) ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec /usr/bin/unshare "$@"
SHELL
  elif /usr/bin/unshare --version | grep -q ' 2\.38'; then
    cat >"$out/bin/unshare" <<'SHELL'
#!/bin/sh
set -eu
user=$(id -un)
uids=$(awk -F: -v user="$user" '$1 == user {print $2 ",1," $3; exit}' /etc/subuid)
gids=$(awk -F: -v user="$user" '$1 == user {print $2 ",1," $3; exit}' /etc/subgid)
for arg do
  shift
  if [ "$arg" = --map-auto ]; then
    set -- "$@" "--map-users=$uids" "--map-groups=$gids"
  else
    set -- "$@" "$arg"
  fi
done
exec /usr/bin/unshare "$@"
SHELL
  fi
  cat >"$out/bin/autopkgtest-virt-container" <<'PYTHON'
#!/usr/bin/python3
# autopkgtest's unshare runner, run in a network namespace of its own (the
# caller makes it), which is then a container: its capabilities and that
# one.
import importlib.machinery
import importlib.util
import sys

RUNNER = "/usr/bin/autopkgtest-virt-unshare"
loader = importlib.machinery.SourceFileLoader("unshare_runner", RUNNER)
runner = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))


def hook_capabilities():
    return runner.hook_capabilities() + ["isolation-container"]


def __getattr__(name):
    return getattr(runner, name)


sys.argv[0] = RUNNER
loader.exec_module(runner)
PYTHON
  chmod 755 "$out"/bin/*
}

# autopkgtest DEB against $out/tolvane in the clean testbed, with ARG...
# given to autopkgtest; its log is $out/autopkgtest.log, written through a
# pipe: the testbed's commands open their /dev/stdout afresh, which on a
# file truncates what autopkgtest wrote before. Returns autopkgtest's status.
autopkgtest_in_testbed() { # DEB ARG...
  local deb=$1
  shift
  local status=0
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' autopkgtest-in-testbed \
    env PATH="$out/bin:$PATH" autopkgtest --apt-upgrade "$@" "$deb" "$out/tolvane" -- \
    "$out/bin/autopkgtest-virt-container" --tarball "$testbed/system.tar" \
    --bind "$testbed/archive" /srv/tolvane-archive 2>&1 | cat >"$out/autopkgtest.log" || status=$?
  return "$status"
}

# Where this machine's autopkgtest cannot test DEB's architecture (Debian
# 12's has no --test-architecture): each test of debian/tests/control run by
# hand as autopkgtest would run it, in a copy of the testbed of its own,
# unpacked afresh for it: DEB and the test's Depends installed there with
# apt-get from the archive (without dpkg's syncs: the system is thrown away
# after the test), the tree copied in, and the test run from it as
# root, with NAME=VALUE... in its environment, in mount, PID, IPC, UTS and
# network namespaces of its own (the system's root is this machine's, as in
# a chroot). The testbed's shell stays, as the namespace's first process,
# and runs the test as its child: as that first process itself (PID 1),
# xvfb-run waits for ever for its X server. Anything a test writes on its
# standard error fails it unless its Restrictions allow it. Its log, with a
# summary in autopkgtest's form, is $out/autopkgtest.log; returns 4 when a
# test failed, as autopkgtest does.
tests_in_fresh_testbeds() { # DEB [NAME=VALUE...]
  local deb=$1 status=0 name depends restrictions
  shift
  local results=() run=$testbed/run
  : >"$out/autopkgtest.log"
  while IFS=$'\t' read -r name depends restrictions; do
    rm -rf --one-file-system "$run"
    mkdir -p "$run/root"
    tar -C "$run/root" -xf "$testbed/system.tar"
    mkdir -p "$run/root/srv/tolvane-archive" "$run/root/srv/tolvane-tree"
    cp "$deb" "$run/root/srv/$(basename "$deb")"
    cp -a "$out/tolvane/." "$run/root/srv/tolvane-tree/"
    depends=${depends//@//srv/$(basename "$deb")}
    echo "$name: installing ${depends//,/} in a testbed of its own" >>"$out/autopkgtest.log"
    local verdict=PASS
    # shellcheck disable=SC2016 # expanded in the testbed's shell
    unshare --mount --pid --ipc --uts --net --fork --kill-child -- sh -ec '
      root=$1 archive=$2 test=$3 depends=$4
      shift 4
      mount --make-rprivate /
      mount --rbind /dev "$root/dev"
      mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
      mount -t proc proc "$root/proc"
      mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
      mount --bind "$archive" "$root/srv/tolvane-archive"
      exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" sh -ec "
          apt-get -q update >/dev/null
          apt-get -q -o DPkg::Options::=--force-unsafe-io install -y --no-install-recommends $depends
          cd /srv/tolvane-tree
          echo \"autopkgtest (by hand): test $test: [-----------------------\"
          debian/tests/$test 2>/srv/tolvane-stderr || exit
        " ' tests-in-fresh-testbeds "$run/root" "$testbed/archive" "$name" "${depends//,/}" "$@" \
      >>"$out/autopkgtest.log" 2>&1 || verdict="FAIL non-zero exit status $?"
    if [[ -s $run/root/srv/tolvane-stderr ]]; then
      sed "s/^/$name (stderr): /" "$run/root/srv/tolvane-stderr" >>"$out/autopkgtest.log"
      [[ $restrictions == *allow-stderr* || $verdict != PASS ]] ||
        verdict="FAIL stderr: $(head -n 1 "$run/root/srv/tolvane-stderr")"
    fi
    echo "autopkgtest (by hand): test $name: -----------------------]" >>"$out/autopkgtest.log"
    [[ $verdict == PASS ]] || status=4
    results+=("$(printf '%-20s %s' "$name" "$verdict")")
  done < <(control_tests)
  rm -rf --one-file-system "$run"
  printf '%s\n' "@@@@@@@@@@@@@@@@@@@@ summary" "${results[@]}" "autopkgtest (by hand): done" \
    >>"$out/autopkgtest.log"
  return "$status"
}

# Each test of debian/tests/control, a line each: its name, its Depends and
# its Restrictions, tab-separated.
control_tests() {
  awk '
    function flush(   i, n, names) {
      n = split(field["tests"], names, /[ ,]+/)
      for (i = 1; i <= n; i++) if (names[i] != "") print names[i] "\t" field["depends"] "\t" field["restrictions"]
      delete field
    }
    /^#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    /^[[:space:]]/ { field[last] = field[last] " " $0; next }
    { last = tolower(substr($0, 1, index($0, ":") - 1)); field[last] = substr($0, index($0, ":") + 1) }
    END { flush() }' "$source_dir/debian/tests/control"
}
