#!/usr/bin/env bash
# Installs the program the two ways a user gets it, and starts what was
# installed: `cmake --install` into a staging directory, that tree moved to
# another prefix, the same without its icon, and the Debian package as
# scripts/package builds it (dpkg-buildpackage), whose control fields, files,
# lintian's verdict and hardening are checked. All of it is written in a
# directory of its own, removed at the end: installing the package on the
# system, and removing it again, is scripts/check-package's.
#
# Usage: install.sh BUILD_DIR WATCH_MAPS
# Runs itself in a network namespace of its own, on a display of its own.
set -euo pipefail

source "$(dirname "$0")/isolated.sh"

build=$1
watch_maps=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$(dirname "$0")/x_session.sh"

# What an installation holds under its prefix, and nothing else: no tests,
# no fake player, no libraries but the program's own accessibility module,
# which it loads only for a screen reader; the package adds its copyright
# file and changelog, and puts the module in the architecture's own
# library directory.
installed_files="bin/tolvane
lib/tolvane/accessible.so
share/applications/org.tolvane.tolvane.desktop
share/icons/hicolor/64x64/apps/tolvane.png
share/man/man1/tolvane.1.gz
share/metainfo/org.tolvane.tolvane.metainfo.xml
share/tolvane/icon.png"

packaged_files=$(printf '%s\n' "$installed_files" share/doc/tolvane/changelog.gz \
  share/doc/tolvane/copyright |
  sed "s|^lib/tolvane/|lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/tolvane/|" | LC_ALL=C sort)

no_window() { ! xdotool search --name '^Tolvane$' >/dev/null 2>&1; }
window_gone() { wait_for 5 no_window || fail "a Tolvane window outlived its program"; }

# The program shows its window, with its 64x64 icon, and keeps running
# without a word until it is stopped.
starts() {
  local program=$1 window
  "$program" 2>"$work/stderr" &
  local pid=$!
  find_window "$work/stderr"
  local icon
  icon=$(xprop -id "$window" -f _NET_WM_ICON 32c '=$0x$1' _NET_WM_ICON)
  [[ $icon == "_NET_WM_ICON(CARDINAL)=64x64" ]] || fail "$program has no 64x64 window icon: $icon"
  kill -0 "$pid" 2>/dev/null || fail "$program stopped by itself: $(cat "$work/stderr")"
  [[ ! -s $work/stderr ]] || fail "$program said: $(cat "$work/stderr")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  window_gone
}

# Without its icon the program stops by itself with one line naming the file
# it looked for, and never maps a window.
fails_without_icon() {
  local program=$1 icon=$2 report
  report=$("$watch_maps" 5 "$program" 2>"$work/stderr")
  [[ $report == "mapped=no status=1" ]] ||
    fail "$program without its icon: $report (expected mapped=no status=1)"
  [[ $(wc -l <"$work/stderr") == 1 && $(cat "$work/stderr") == "tolvane: "*"$icon"* ]] ||
    fail "$program without its icon said: $(cat "$work/stderr")"
}

# Files under a prefix, relative to it, sorted.
files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

desktop_value() { sed -n "s/^$2=//p" "$1"; }

# --- cmake --install into a staging directory -------------------------------
DESTDIR=$work/stage cmake --install "$build" --prefix /usr >/dev/null
prefix=$work/stage/usr
[[ $(files_under "$work/stage") == "$(sed 's|^|usr/|' <<<"$installed_files")" ]] ||
  fail "the staged install holds:
$(files_under "$work/stage")"
[[ -x $prefix/bin/tolvane ]] || fail "bin/tolvane is not executable"
cmp -s "$prefix/share/tolvane/icon.png" "$prefix/share/icons/hicolor/64x64/apps/tolvane.png" ||
  fail "the themed icon is not the program's icon"

# The desktop entry is valid and points at what was installed beside it.
entry=$prefix/share/applications/org.tolvane.tolvane.desktop
validation=$(desktop-file-validate "$entry" 2>&1) || fail "invalid desktop entry: $validation"
! grep -Eq 'error|warning' <<<"$validation" || fail "desktop entry: $validation"
[[ $(desktop_value "$entry" Name) == Tolvane ]] || fail "the menu entry is not named Tolvane"
[[ $(desktop_value "$entry" Terminal) == false ]] || fail "the menu entry asks for a terminal"
[[ -n $(desktop_value "$entry" Comment) ]] || fail "the menu entry has no comment"
exec_name=$(desktop_value "$entry" Exec)
[[ -x $prefix/bin/$exec_name ]] || fail "Exec=$exec_name is not the installed program"
icon_name=$(desktop_value "$entry" Icon)
themed=$prefix/share/icons/hicolor/64x64/apps/$icon_name.png
[[ -f $themed && $(identify -format '%m %wx%h' "$themed") == "PNG 64x64" ]] ||
  fail "Icon=$icon_name is not a 64x64 PNG in the hicolor theme"

starts "$prefix/bin/tolvane"

# --- the same tree under another prefix -------------------------------------
mkdir -p "$work/elsewhere/opt"
mv "$prefix" "$work/elsewhere/opt/remote"
rmdir "$work/stage"
moved=$work/elsewhere/opt/remote
starts "$moved/bin/tolvane"

rm "$moved/share/tolvane/icon.png"
fails_without_icon "$moved/bin/tolvane" "share/tolvane/icon.png"

# --- the Debian package -----------------------------------------------------
# Built as scripts/package builds it, by dpkg-buildpackage from a copy of the
# source tree, here in a directory of its own; the package build's own tests
# are the suite's rules_tests, already run.
mkdir -p "$work/deb/tolvane"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/deb/tolvane" --no-same-owner -xf -
(cd "$work/deb/tolvane" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b) \
  >"$work/build" 2>&1 || fail "dpkg-buildpackage: $(tail -n 30 "$work/build")"
package=$(echo "$work"/deb/tolvane/obj-*)
debs=("$work"/deb/tolvane_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  fail "dpkg-buildpackage made no single tolvane_*.deb: $(ls "$work/deb")"
fi
deb=${debs[0]}
[[ $(basename "$deb") == "tolvane_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb" ]] ||
  fail "the package is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tolvane ]] || fail "Package: $(field Package)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
for name in Version Section Description; do
  [[ -n $(field "$name") ]] || fail "the package has no $name"
done
# The description has a synopsis and a body.
(($(field Description | wc -l) > 1)) || fail "the description has no body"

# Package names only, without versions or alternatives.
depends=$(field Depends | tr ',|' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | sed '/^$/d' | sort -u)
# The packages that hold the Tcl, Tk, libcurl, libXrandr and libXinerama the
# program is linked to, by this system's own names (libcurl4 or libcurl4t64,
# libtk8.6 or libtk9.0).
owner_of() { dpkg-query -S "$(readlink -f "$1")" | sed 's/[:,].*//' | head -n 1; }
linked=()
while read -r soname library; do
  linked+=("$(owner_of "$library")")
  [[ $soname != libcurl* ]] || curl_package=${linked[-1]}
done < <(ldd "$package/tolvane" | awk '$1 ~ /^lib(tcl|tk|curl|Xrandr|Xinerama)/ {print $1, $3}')
((${#linked[@]} == 5)) ||
  fail "the program links to ${#linked[@]} of Tcl, Tk, libcurl, libXrandr and libXinerama"
for needed in "${linked[@]}" fonts-liberation fonts-symbola; do
  grep -qx "$needed" <<<"$depends" || fail "Depends lacks $needed: $(field Depends)"
done
# libcurl by the release whose options the program sets at least, whatever
# its symbols ask.
curl_minimum=$(field Depends | tr ',' '\n' | sed -n "s/^[[:space:]]*$curl_package (>= \(.*\))$/\1/p")
[[ -n $curl_minimum ]] && dpkg --compare-versions "$curl_minimum" ge 7.85.0 ||
  fail "Depends does not ask for $curl_package 7.85.0 or later: $(field Depends)"
! grep -q -- '-dev$' <<<"$depends" || fail "Depends holds a build package: $(field Depends)"
[[ -z $(field Pre-Depends) && -z $(field Recommends) ]] || fail "unexpected Pre-Depends or Recommends"

contents=$(dpkg-deb -c "$deb")
packaged=$(awk '$1 !~ /^d/ {print $6}' <<<"$contents" | LC_ALL=C sort)
[[ $packaged == "$(sed 's|^|./usr/|' <<<"$packaged_files")" ]] || fail "the package holds:
$contents"
! awk '$2 != "root/root"' <<<"$contents" | grep -q . || fail "the package holds files not owned by root"
grep -Eq '^-rwxr-xr-x .* \./usr/bin/tolvane$' <<<"$contents" || fail "the program is not mode 755"
! grep -E '^d' <<<"$contents" | grep -vq '^drwxr-xr-x' || fail "the package has directories not mode 755"

# Debian's own checker: no error and no warning. The package carries no
# overrides; one, if ever needed, has its one-line reason beside it.
lintian --fail-on error,warning "$work"/deb/tolvane_*.changes >"$work/lintian" 2>&1 ||
  fail "lintian: $(cat "$work/lintian")"
! grep -Eq '^[EW]: ' "$work/lintian" || fail "lintian: $(cat "$work/lintian")"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
doc=$unpacked/usr/share/doc/tolvane
# The changelog's latest entry is this version, and the copyright file is
# Debian's machine-readable format, strictly parsed.
[[ $(zcat "$doc/changelog.gz" | dpkg-parsechangelog -l- -S Version) == "$(field Version)" ]] ||
  fail "the changelog's latest entry is not version $(field Version)"
/usr/bin/python3 - "$doc/copyright" >"$work/copyright" 2>&1 <<'PYTHON' || fail "copyright: $(cat "$work/copyright")"
import sys
from debian.copyright import Copyright
with open(sys.argv[1], encoding="utf-8") as f:
    paragraph = Copyright(f, strict=True).find_files_paragraph("usr/bin/tolvane")
assert paragraph is not None, "no Files paragraph covers the program"
assert paragraph.license.synopsis == "Expat", paragraph.license.synopsis
assert "Permission is hereby granted" in paragraph.license.text, "no licence text"
PYTHON

# The packaged program is hardened as Debian hardens a package that asks for
# hardening=+all on this release: every source was compiled with each of the
# flags dpkg-buildflags gives it, and hardening-check finds no "no" but where
# those flags cannot give a "yes".
given=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
sources=$(jq -r '.[] | select(.file | test("/src/[^/]*\\.cpp$")) | .command' "$package/compile_commands.json")
[[ -n $sources ]] || fail "the package tree has no compile commands"
for flag in $(tr ' ' '\n' <<<"$given" | grep -E '^-(O|D_FORTIFY_SOURCE|fstack|fcf|mbranch)'); do
  ! grep -vqF -- " $flag " <<<"$sources" || fail "a source of the package was compiled without $flag"
done
hardening-check "$unpacked/usr/bin/tolvane" >"$work/hardening" 2>&1 || true
mapfile -t verdicts <"$work/hardening"
for line in "${verdicts[@]}"; do
  case $line in
    # Intel CET marks a program only when every object linked in has them;
    # where this release's flags do not ask for it, or its C library's start
    # files lack the marks so that not even an empty program gets them,
    # there is nothing to find.
    *"Control flow integrity: no"*)
      grep -qw -- -fcf-protection <<<"$given" || continue
      "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$package/CMakeCache.txt")" -fcf-protection \
        -x c++ - -o "$work/cet-probe" <<<'int main() { return 0; }'
      if hardening-check "$work/cet-probe" | grep -q 'Control flow integrity: yes'; then
        fail "no control-flow protection, which this toolchain gives an empty program: $(cat "$work/hardening")"
      fi
      ;;
    # Branch protection (PAC and BTI) is AArch64's; newer hardening-checks
    # report it on every architecture.
    *"Branch Protection: no"*)
      [[ $(dpkg --print-architecture) != arm64 ]] || fail "hardening-check: $(cat "$work/hardening")"
      ;;
    *": no"*) fail "hardening-check: $(cat "$work/hardening")" ;;
  esac
done
grep -q 'Immediate binding: yes' "$work/hardening" || fail "hardening-check: $(cat "$work/hardening")"

echo "PASS: staged, moved, without its icon and packaged"
