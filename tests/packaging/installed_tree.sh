#!/usr/bin/env bash
# The tree that `cmake --install` lays out for a distribution: the command in bin is a relative
# link to the bundle's entry, so the tree works under any prefix; the desktop entry, its icon
# and the AppStream data are where desktops and software centres look for them, and valid
# (desktop-file-validate and appstreamcli check them where they are installed); every program
# has its manual page.
#   installed_tree.sh BUILD_DIR WORK_DIR
set -euo pipefail

build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/usr" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
id=net.blockvale.Launcher
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok      $1"; else echo "FAILED  $1"; failures=$((failures + 1)); fi
}
leads_to() { [ "$(realpath "$1")" = "$(realpath -s "$2")" ]; }  # leads_to LINK FILE

usr=$work/usr
bundle=$usr/$libdir/blockvale/Blockvale.app
check "the bundle's entry" test -x "$bundle/Contents/MacOS/blockvale-launcher"
check "the bundle's updater" test -x "$bundle/Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater"
check "bin/blockvale-launcher is a link by a relative path" \
  test -L "$usr/bin/blockvale-launcher" -a "$(readlink "$usr/bin/blockvale-launcher" | cut -c1)" != /
check "bin/blockvale-launcher leads to the bundle's entry" \
  leads_to "$usr/bin/blockvale-launcher" "$bundle/Contents/MacOS/blockvale-launcher"
cp -a "$usr" "$work/moved"
check "moved to another prefix, the link leads into the moved bundle" \
  leads_to "$work/moved/bin/blockvale-launcher" "$work/moved/$libdir/blockvale/Blockvale.app/Contents/MacOS/blockvale-launcher"
check "the command in bin runs the launcher" grep -q "^blockvale-launcher " <("$usr/bin/blockvale-launcher" --version)
check "the tools in bin" test -x "$usr/bin/tessel" -a -x "$usr/bin/blockvale-logdecrypt"
# Sanitizer builds make no manual pages (their programs are not what a package ships).
if grep -q '^BLOCKVALE_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then manual_pages=(); else
  manual_pages=(blockvale-launcher nativeUpdater tessel blockvale-logdecrypt)
fi
for program in "${manual_pages[@]}"; do
  check "the manual page of $program" test -s "$usr/share/man/man1/$program.1.gz"
  if command -v man >/dev/null; then
    check "man reads the manual page of $program without a warning" \
      test -z "$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$usr/share/man/man1/$program.1.gz" 2>&1 >/dev/null)"
  fi
done
# A plain install updates itself; an install that says so is the package manager's.
check "a plain install leaves the bundle to update itself" test ! -e "$bundle/Contents/package-managed"
cmake --install "$build" --prefix "$work/usr" --component managed >/dev/null
check "the managed component marks the bundle as the package manager's" test -f "$bundle/Contents/package-managed"

desktop=$usr/share/applications/$id.desktop
check "the desktop entry runs the command in bin" grep -qx "Exec=blockvale-launcher" "$desktop"
check "the desktop entry names the windows' class" grep -qx "StartupWMClass=$id" "$desktop"
check "the desktop entry's icon is installed" \
  test -f "$usr/share/icons/hicolor/scalable/apps/$(sed -n 's/^Icon=//p' "$desktop").svg"
check "the AppStream data launches the desktop entry" \
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$usr/share/metainfo/$id.metainfo.xml"
check "the package's copyright and changelog" \
  test -f "$usr/share/doc/blockvale-launcher/copyright" -a -f "$usr/share/doc/blockvale-launcher/changelog.gz"

if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate accepts the desktop entry" desktop-file-validate "$desktop"
else
  echo "skipped desktop-file-validate (not installed)"
fi
if command -v appstreamcli >/dev/null; then
  check "appstreamcli accepts the AppStream data and what it names" appstreamcli validate-tree --no-net "$usr"
else
  echo "skipped appstreamcli validate (not installed)"
fi

echo "$failures failures"
[ "$failures" -eq 0 ]
