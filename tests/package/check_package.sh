#!/usr/bin/env bash
# Installs into a DESTDIR, builds the Debian package and checks what each holds; the
# packaged program must run.
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >/dev/null
for file in usr/local/bin/kelvarin usr/local/share/man/man1/kelvarin.1 \
            usr/local/share/doc/kelvarin/README.md usr/local/share/doc/kelvarin/LICENSE; do
    [ -f "$work/root/$file" ] || fail "DESTDIR install lacks $file"
done

(cd "$work" && cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >/dev/null)
architecture=$(dpkg --print-architecture)
deb="$work/package/kelvarin_${version}_${architecture}.deb"
[ -f "$deb" ] || fail "no package $deb"
info=$(dpkg-deb --info "$deb")
for field in "Package: kelvarin" "Version: $version" "Architecture: $architecture" \
             "Section: utils" "Maintainer: "; do
    grep -q "^ $field" <<<"$info" || fail "package info lacks '$field'"
done
# Dependencies come from dpkg-shlibdeps: the C runtime and the terminal database library with
# their versions (the C++ runtime is linked in).
grep -Eq "^ Depends: .*libc6 \(>= [0-9.]+\).*libtinfo6 \(>= [0-9.]+\)" <<<"$info" \
    || fail "computed dependencies missing: $(grep Depends <<<"$info")"
contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/kelvarin ./usr/share/man/man1/kelvarin.1 \
            ./usr/share/doc/kelvarin/README.md ./usr/share/doc/kelvarin/LICENSE; do
    grep -q " $file\$" <<<"$contents" || fail "package lacks $file"
done

dpkg-deb -x "$deb" "$work/unpacked"
printf 'Packaged RUN\n' > "$work/in.txt"
"$work/unpacked/usr/bin/kelvarin" -S -I "$work/in.txt" -O "$work/out.txt" >/dev/null \
    || fail "the packaged program did not run"
[ "$(cat "$work/out.txt")" = "packaged run" ] || fail "the packaged program converted wrongly"
echo "install and package checked"
