#!/usr/bin/env bash
# Installs into a DESTDIR, builds the Debian package and checks what each holds and that
# lintian finds nothing wrong with the package; the packaged program must run.
set -euo pipefail
build=$1
version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

installed_files=(bin/kelvarin share/man/man1/kelvarin.1.gz share/doc/kelvarin/README
                 share/doc/kelvarin/copyright share/doc/kelvarin/changelog.gz
                 share/bash-completion/completions/kelvarin)

DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >/dev/null
for file in "${installed_files[@]}"; do
    [ -f "$work/root/usr/local/$file" ] || fail "DESTDIR install lacks $file"
done
[ -z "$(find "$work/root" -name LICENSE)" ] || fail "the licence is installed twice"

(cd "$work" && cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" \
    >/dev/null 2>&1) || fail "cpack failed"
architecture=$(dpkg --print-architecture)
deb="$work/package/kelvarin_${version}_${architecture}.deb"
[ -f "$deb" ] || fail "no package $deb"
info=$(dpkg-deb --info "$deb")
for field in "Package: kelvarin" "Version: $version" "Architecture: $architecture" \
             "Section: utils" "Maintainer: "; do
    grep -q "^ $field" <<<"$info" || fail "package info lacks '$field'"
done
# The shipped program is linked statically, the libraries in it, and its package depends on
# no shared library; a sanitizer's build is linked to them, and dpkg-shlibdeps names the C
# library and the terminal database library, each with its version.
if readelf -d "$build/kelvarin" | grep -q NEEDED; then
    for library in libc6 libtinfo6; do
        grep -Eq "^ Depends: (.*, )?$library \(>= [0-9.]+\)" <<<"$info" \
            || fail "computed dependencies missing: $(grep Depends <<<"$info")"
    done
else
    ! grep -Eq "^ Depends: .*lib(c6|tinfo6)" <<<"$info" \
        || fail "the static program's package depends on a shared library: $(grep Depends <<<"$info")"
fi
contents=$(dpkg-deb --contents "$deb")
for file in "${installed_files[@]}"; do
    grep -q " ./usr/$file\$" <<<"$contents" || fail "package lacks /usr/$file"
done

dpkg-deb -x "$deb" "$work/unpacked"
unpacked=$work/unpacked/usr
gzip -dc "$unpacked/share/man/man1/kelvarin.1.gz" | cmp -s - "$source_dir/doc/kelvarin.1" \
    || fail "the packaged manual page is not doc/kelvarin.1"
# The copyright file holds LICENSE's terms: undo the indent and the dots of blank lines.
sed -n '/^License: Expat$/,$p' "$unpacked/share/doc/kelvarin/copyright" | tail -n +2 \
    | sed 's/^ //; s/^\.$//' >"$work/terms"
sed '1,/^Copyright (c)/d' "$source_dir/LICENSE" | sed '1{/^$/d}' | cmp -s - "$work/terms" \
    || fail "the copyright file's licence differs from LICENSE"
cmp -s "$unpacked/share/bash-completion/completions/kelvarin" "$source_dir/completion/kelvarin" \
    || fail "the packaged bash completion is not completion/kelvarin"
gzip -dc "$unpacked/share/doc/kelvarin/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$version" ] \
    || fail "the changelog's latest entry is $changelog_version, the package is $version"

printf 'Packaged RUN\n' > "$work/in.txt"
"$unpacked/bin/kelvarin" -S -I "$work/in.txt" -O "$work/out.txt" >/dev/null \
    || fail "the packaged program did not run"
[ "$(cat "$work/out.txt")" = "packaged run" ] || fail "the packaged program converted wrongly"

if ! command -v lintian >/dev/null; then
    echo "install and package checked; lintian is not installed, so the package's policy"
    echo "checks were not run"
    exit 77
fi
# Informational tags (hardening hints) are allowed; errors and warnings are not.
report=$(lintian --fail-on error,warning "$deb" 2>&1) \
    || fail "lintian finds faults in the package:"$'\n'"$report"
echo "install and package checked, lintian clean"
