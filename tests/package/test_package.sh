#!/usr/bin/env bash
# Builds the three Debian packages with CPack, then checks what a user's
# machine would get: control data (dependencies from dpkg-shlibdeps),
# contents, lintian, the desktop entry and AppStream data, the maintainer
# scripts, and the programs run from the unpacked tree.
# Usage: test_package.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Checks first that the tools are here, so that a missing one reads clearly.
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
# The package version is the program's, then "+" and the packaging's revision.
client=$(ls "$work"/out/brivox_"$version"+*_*.deb)
server=$(ls "$work"/out/brivox-directory_"$version"+*_*.deb)
echo_deb=$(ls "$work"/out/brivox-echo_"$version"+*_*.deb)
echo "built: $(basename "$client") $(basename "$server") $(basename "$echo_deb")"

# Control data: the names, and Depends as dpkg-shlibdeps found them (libc and
# the Qt libraries each program links) plus the plugins it cannot see.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$client" Package)" = brivox ] || fail "client package name: $(field "$client" Package)"
[ "$(field "$server" Package)" = brivox-directory ] || fail "server package name: $(field "$server" Package)"
[ "$(field "$echo_deb" Package)" = brivox-echo ] || fail "echo package name: $(field "$echo_deb" Package)"
package_version=$(field "$server" Version)
check_depends() {
  local deb=$1; shift
  local depends
  depends=$(field "$deb" Depends)
  echo "$(basename "$deb") Depends: $depends"
  for want in "$@"; do
    # A real dependency carries a version from the shlibs files, except the
    # plugin packages named by hand.
    grep -Eq "(^|, )$want( \(|,|$)" <<<"$depends" || fail "$(basename "$deb") does not depend on $want"
  done
}
check_depends "$client" libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 \
  libpulse0 libgsm1 libqt6svg6
check_depends "$server" libc6 libqt6core6 libqt6network6 libqt6sql6 libqt6httpserver6 \
  libqt6sql6-sqlite
# The directory server pulls no GUI and no sound: those came only with the
# echo-test subscriber, which has a package of its own.
grep -Eo "libqt6(gui|widgets|multimedia)6|libpulse0|libgsm1" <<<"$(field "$server" Depends)" &&
  fail "server package depends on GUI or sound libraries"
# The echo encodes voice with GSM; widgets never come with it.
check_depends "$echo_deb" libc6 libqt6core6 libqt6network6 libgsm1
grep -q "libqt6widgets6" <<<"$(field "$echo_deb" Depends)" && fail "echo package depends on widgets"
# It took its files over from the brivox-directory that held it: an upgrade
# of that one installs both.
for relation in Replaces Breaks; do
  [ "$(field "$echo_deb" "$relation")" = "brivox-directory (<< $package_version)" ] ||
    fail "echo package $relation: '$(field "$echo_deb" "$relation")'"
done
dpkg --compare-versions "$version" lt "$package_version" ||
  fail "package version $package_version is not above the program's $version, which held the echo"

# Contents.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
check_contents() {
  local deb=$1; shift
  local list
  list=$(contents "$deb")
  for path in "$@"; do
    grep -qx "$path" <<<"$list" || fail "$(basename "$deb") lacks $path"
  done
}
icon_paths=(/usr/share/icons/hicolor/scalable/apps/brivox.svg)
for size in 16 22 24 32 48 64 128 256; do
  icon_paths+=("/usr/share/icons/hicolor/${size}x${size}/apps/brivox.png")
done
check_contents "$client" /usr/bin/brivox /usr/share/brivox/defaut.wav /usr/share/applications/brivox.desktop \
  /usr/share/metainfo/example.brivox.Brivox.metainfo.xml /usr/share/man/man1/brivox.1.gz \
  /usr/share/doc/brivox/copyright /usr/share/doc/brivox/changelog.gz "${icon_paths[@]}"
check_contents "$server" /usr/bin/brivox-directory /usr/share/man/man1/brivox-directory.1.gz \
  /usr/lib/systemd/system/brivox-directory.service \
  /usr/share/doc/brivox-directory/copyright /usr/share/doc/brivox-directory/changelog.gz
check_contents "$echo_deb" /usr/bin/brivox-echo /usr/share/man/man1/brivox-echo.1.gz \
  /usr/lib/systemd/system/brivox-echo.service \
  /usr/share/doc/brivox-echo/copyright /usr/share/doc/brivox-echo/changelog.gz
contents "$client" | grep -q 'brivox-directory\|brivox-echo' && fail "client package holds server files"
contents "$server" | grep -q 'brivox-echo' && fail "server package holds echo files"
contents "$echo_deb" | grep -q 'brivox-directory' && fail "echo package holds server files"

# Lintian: no errors. Warnings and notes are printed for the record.
lintian --allow-root --tag-display-limit 0 --display-info "$client" "$server" "$echo_deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"

# Unpacked into a private root, the programs start and know their version.
root=$work/root
dpkg-deb -x "$client" "$root"
dpkg-deb -x "$server" "$root"
dpkg-deb -x "$echo_deb" "$root"
# The directory server and the echo service link no GUI and no sound devices.
for prog in brivox-directory brivox-echo; do
  needed=$(objdump -p "$root/usr/bin/$prog" | awk '/NEEDED/ {print $2}')
  grep -Eq "libQt6(Gui|Widgets|Multimedia)|libpulse" <<<"$needed" &&
    fail "$prog links GUI or sound libraries: $(tr '\n' ' ' <<<"$needed")"
done
for prog in brivox brivox-directory brivox-echo; do
  out=$("$root/usr/bin/$prog" --version 2>&1) || fail "$prog --version exited with $?: $out"
  grep -q "$version" <<<"$out" || fail "$prog --version printed '$out'"
done
# The PNG icons are the sizes their folders say.
for size in 16 48 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/brivox.png
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "icon ${size}x${size} is $dims"
done

desktop=$root/usr/share/applications/brivox.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'MimeType=x-scheme-handler/brivox;' "$desktop" || fail "desktop entry does not take brivox: links"
grep -qx 'Exec=brivox %u' "$desktop" || fail "desktop entry does not pass the link"
grep -Eq '^Categories=.*Telephony;' "$desktop" || fail "desktop entry is not in Telephony"
appstreamcli validate --no-net "$root/usr/share/metainfo/example.brivox.Brivox.metainfo.xml" ||
  fail "appstreamcli validate"

# The service: its own user, its state folder, hardened; and maintainer
# scripts that enable and start it as Debian's helpers do, only where
# systemd runs.
unit=$root/usr/lib/systemd/system/brivox-directory.service
for key in DynamicUser=yes StateDirectory=brivox-directory NoNewPrivileges=yes \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
  WantedBy=multi-user.target; do
  grep -qx "$key" "$unit" || fail "unit lacks $key"
done
# systemd reads the units without complaint (their programs taken from the
# unpacked tree).
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  mkdir -p "$work/units"
  for u in brivox-directory brivox-echo; do
    sed "s|/usr/bin/|$root/usr/bin/|" "$root/usr/lib/systemd/system/$u.service" >"$work/units/$u.service"
  done
  systemd-analyze verify --man=no "$work"/units/*.service >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
fi
dpkg-deb -e "$server" "$work/control"
dpkg-deb -e "$echo_deb" "$work/echo-control"
for script in {control,echo-control}/{postinst,prerm,postrm}; do
  [ -x "$work/$script" ] || { fail "no executable $script"; continue; }
  sh -n "$work/$script" || fail "$script does not parse"
done
grep -q "brivox-echo" "$work"/control/{postinst,prerm,postrm} && fail "the server's maintainer scripts handle the echo"
grep -q "deb-systemd-helper enable 'brivox-directory.service'" "$work/control/postinst" ||
  fail "postinst does not enable the service"
grep -q "deb-systemd-invoke \$action 'brivox-directory.service'" "$work/control/postinst" ||
  fail "postinst does not start the service"
# Run where systemd does not (as here): the scripts succeed without touching it.
mkdir -p "$work/fakebin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$helper" "$work/calls.log" >"$work/fakebin/$helper"
  chmod +x "$work/fakebin/$helper"
done
if [ ! -d /run/systemd/system ]; then
  said=$(PATH="$work/fakebin:$PATH" "$work/control/postinst" configure 2>&1) ||
    fail "postinst configure failed"
  grep -q "deb-systemd-helper enable brivox-directory.service" "$work/calls.log" ||
    fail "postinst did not enable the service: $(cat "$work/calls.log")"
  grep -q "deb-systemd-invoke\|systemctl" "$work/calls.log" &&
    fail "postinst touched systemd where it does not run: $(cat "$work/calls.log")"
  # And says so, with the ways to start it.
  grep -q "systemd is not running" <<<"$said" || fail "postinst said nothing: '$said'"
  grep -q "was not started" <<<"$said" || fail "postinst did not say the service was not started"
  grep -q "systemctl start brivox-directory" <<<"$said" || fail "postinst did not say how to start it"
  grep -q "brivox-directory --listen" <<<"$said" || fail "postinst did not say how to run it by hand"
  PATH="$work/fakebin:$PATH" "$work/control/prerm" remove || fail "prerm remove failed"
  : >"$work/calls.log"
  PATH="$work/fakebin:$PATH" "$work/echo-control/postinst" configure >/dev/null ||
    fail "echo postinst configure failed"
  grep -q "enable" "$work/calls.log" && fail "echo postinst enabled its service: $(cat "$work/calls.log")"
  PATH="$work/fakebin:$PATH" "$work/echo-control/prerm" remove || fail "echo prerm remove failed"
fi

# An upgrade from the brivox-directory that held the echo: dpkg, in a root of
# its own (dependencies aside, maintainer scripts with the fake helpers),
# installs the new brivox-directory and brivox-echo over it, and the echo's
# files belong to brivox-echo afterwards.
old_pkg=$work/old/pkg
mkdir -p "$old_pkg/DEBIAN" "$old_pkg/usr/bin" "$old_pkg/usr/lib/systemd/system"
printf 'Package: brivox-directory\nVersion: %s\nArchitecture: %s\nMaintainer: test <t@example>\nDescription: the directory with the echo inside\n' \
  "$version" "$(dpkg --print-architecture)" >"$old_pkg/DEBIAN/control"
printf '#!/bin/sh\n' >"$old_pkg/usr/bin/brivox-echo"
printf '#!/bin/sh\n' >"$old_pkg/usr/bin/brivox-directory"
chmod 755 "$old_pkg/usr/bin/"*
: >"$old_pkg/usr/lib/systemd/system/brivox-echo.service"
dpkg-deb --root-owner-group -b "$old_pkg" "$work/old/old.deb" >/dev/null || fail "old package not built"
droot=$work/dpkgroot
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates"
: >"$droot/var/lib/dpkg/status"
in_root() {
  PATH="$work/fakebin:$PATH" dpkg --root="$droot" --force-script-chrootless --force-depends \
    --force-not-root --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1
}
if in_root -i "$work/old/old.deb"; then
  in_root -i "$server" "$echo_deb" || { cat "$work/dpkg.log" >&2; fail "upgrade over the old brivox-directory"; }
  owner=$(dpkg-query --admindir="$droot/var/lib/dpkg" -S /usr/bin/brivox-echo 2>/dev/null | cut -d: -f1)
  [ "$owner" = brivox-echo ] || fail "after the upgrade /usr/bin/brivox-echo belongs to '$owner'"
  [ -x "$droot/usr/bin/brivox-echo" ] || fail "after the upgrade /usr/bin/brivox-echo is gone"
else
  cat "$work/dpkg.log" >&2
  fail "dpkg cannot install into a private root"
fi

# apt would find every dependency in the archive.
if [ "$(id -u)" = 0 ]; then
  apt-get -s -q install "$client" "$server" "$echo_deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get -s install"; }
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages OK"
