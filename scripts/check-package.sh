#!/usr/bin/env bash
# Checks the Debian package that `make package` left in BUILD (default build-release):
# lintian finds no error, the control fields and file list are the expected ones, dpkg
# installs it into a fresh root (its maintainer scripts run there, and succeed without
# the cache tools), the installed entry and metainfo validate, the lookup finds the
# installed resources, and the installed program starts in a desktop session of its own,
# registers its launcher entry for the link schemes and takes a link from xdg-open.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
say() { echo "[package] $*"; }
die() { echo "[package] FAILED: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
deb="$BUILD/quorvi_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || die "$deb is missing (make package)"
id=com.wexo318.quorvi

work=$(mktemp -d /tmp/quorvi-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

# lintian: errors fail the check; the remaining tags are shown.
lintian --fail-on error --display-level '>=info' "$deb" | tee "$work/lintian.txt" || die "lintian reports errors"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quorvi ] || die "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || die "Version is $(field Version), the project's is $version"
depends=$(field Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0 libcurl4 libsqlite3-0 libssl3 \
  libarchive13 libre2-9 libyaml-0-2 libayatana-appindicator3-1; do
  grep -Eq "(^|, |\| )$lib( |,|$)" <<<"$depends" || die "Depends lacks $lib: $depends"
done

# Every file the package holds, and nothing else.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort > "$work/files.txt"
{
  echo ./usr/bin/quorvi
  echo ./usr/share/applications/$id.desktop
  echo ./usr/share/doc/quorvi/changelog.gz
  echo ./usr/share/doc/quorvi/copyright
  for size in 128 16 256 32 48 64; do echo "./usr/share/icons/hicolor/${size}x${size}/apps/$id.png"; done
  echo ./usr/share/icons/hicolor/scalable/apps/$id.svg
  echo ./usr/share/metainfo/$id.metainfo.xml
} | LC_ALL=C sort > "$work/expected.txt"
LC_ALL=C sort -o "$work/files.txt" "$work/files.txt"
diff -u "$work/expected.txt" "$work/files.txt" || die "unexpected file list"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -qx './usr/share/quorvi/tools/data/' || die "no share/quorvi/tools/data"
# `make install` lays out the same files.
DESTDIR="$work/stage" cmake --install "$BUILD" --prefix /usr >/dev/null
(cd "$work/stage" && find . -type f | LC_ALL=C sort) | diff -u "$work/expected.txt" - || die "cmake --install differs"

# A real install into a fresh root; the maintainer scripts run outside it (DPKG_ROOT).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends --force-not-root \
  --install "$deb" > "$work/dpkg.txt" 2>&1 || { cat "$work/dpkg.txt"; die "dpkg --install failed"; }
[ "$(dpkg-query --root="$root" -W -f='${db:Status-Status}' quorvi)" = installed ] || die "not installed"
grep -qx "x-scheme-handler/quorvi=$id.desktop;" "$root/usr/share/applications/mimeinfo.cache" ||
  die "postinst left no desktop database"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || die "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || die "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml" || die "metainfo release"
for size in 16 32 48 64 128 256; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" | grep -q "PNG image data, $size x $size," ||
    die "icon ${size}x${size}"
done

# The maintainer scripts succeed without the cache tools, and with failing ones.
mkdir -p "$work/no-tools" "$work/failing-tools"
for tool in update-desktop-database gtk-update-icon-cache; do
  printf '#!/bin/sh\nexit 1\n' > "$work/failing-tools/$tool"
  chmod +x "$work/failing-tools/$tool"
done
for script in postinst:configure postrm:remove; do
  for tools in no-tools failing-tools; do
    env PATH="$work/$tools" DPKG_ROOT="$root" /bin/sh "$root/var/lib/dpkg/info/quorvi.${script%%:*}" "${script#*:}" ||
      die "${script%%:*} ${script#*:} fails with $tools"
  done
done

# The resource lookup of the installed copy: the back end's test tool placed beside the
# installed program finds the installed shared folder.
cmake --build "$BUILD" --target quorvi-devtool >/dev/null
home=$work/home
mkdir -p "$home"
run_here() {
  env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" TMPDIR="$work" "$@"
}
cp "$BUILD/quorvi-devtool" "$root/usr/bin/"
status=$(run_here "$root/usr/bin/quorvi-devtool" resource-status)
rm "$root/usr/bin/quorvi-devtool"
grep -q "\"sourceDir\":\"$root/usr/share/quorvi/tools/data\"" <<<"$status" || die "resources not found: $status"

# The installed program in a desktop session of its own, found through PATH and the
# installed data folder as a desktop finds it.
run_here env PATH="$root/usr/bin:$PATH" XDG_DATA_DIRS="$root/usr/share:/usr/share" \
  scripts/gui-session.sh scripts/package-smoke.sh "$root" || die "the installed program's start"
say "ok: $deb"
