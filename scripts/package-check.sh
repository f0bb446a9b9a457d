#!/usr/bin/env bash
# Builds the Debian package from the default build and checks it as Debian would: lintian
# with no error or warning, the AppStream metainfo and the desktop entry valid, the programs
# and their manual pages in the package and readable.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's place for the private library, also in a build tree configured before it was the
# default.
cmake --preset default -DCMAKE_INSTALL_LIBDIR="lib/$(gcc -print-multiarch)" >/dev/null
cmake --build --preset default
rm -f build/default/glimberry_*.deb
(cd build/default && cpack >/dev/null)
deb=$(ls build/default/glimberry_*.deb)
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
for file in usr/bin/glimberry usr/bin/glimberry-ctl usr/bin/zapi-sim \
  usr/share/man/man1/glimberry.1.gz usr/share/man/man1/glimberry-ctl.1.gz \
  usr/share/man/man1/zapi-sim.1.gz usr/share/bash-completion/completions/glimberry-ctl \
  usr/share/doc/glimberry/copyright usr/share/doc/glimberry/changelog.gz \
  usr/share/applications/glimberry.desktop usr/share/metainfo/org.glimberry.glimberry.metainfo.xml \
  usr/lib/systemd/user/glimberry-mqtt.service; do
  grep -q " ./$file\$" <<<"$contents" || { echo "package: $file is missing" >&2; exit 1; }
done

# The MQTT bridge's client library, found by the package's library dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libmosquitto1" <<<"$depends" || { echo "package: no libmosquitto1 in Depends: $depends" >&2; exit 1; }

unpacked=build/default/package-check
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
for page in glimberry glimberry-ctl zapi-sim; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l \
    "$unpacked/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "package: man $page: $warnings" >&2; exit 1; }
done

echo "package: lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$deb"
echo "package: appstreamcli validate"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/org.glimberry.glimberry.metainfo.xml"
echo "package: desktop-file-validate"
out=$(desktop-file-validate "$unpacked/usr/share/applications/glimberry.desktop" 2>&1) || true
[ -z "$out" ] || { echo "$out" >&2; exit 1; }
grep -qx "ExecStart=/usr/bin/glimberry-ctl mqtt" "$unpacked/usr/lib/systemd/user/glimberry-mqtt.service" ||
  { echo "package: the unit does not start /usr/bin/glimberry-ctl mqtt" >&2; exit 1; }
echo "package: all checks passed"
