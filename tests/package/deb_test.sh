#!/bin/sh
# deb_test.sh BUILD_DIR ARCH [EMULATOR ARG...]: makes the Debian package of a
# build tree with cpack, checks its name, its dependencies and what it holds,
# runs the tool extracted from it (through EMULATOR for another architecture)
# and has lintian find no error in it.
set -eu
build=$1 arch=$2
shift 2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(ls "$out"/*.deb)
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "rq57_${version}_${arch}.deb" ] || fail "$(basename "$deb") is not rq57_${version}_${arch}.deb"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6; do
  echo "$depends" | grep -q "$lib (>=" || fail "Depends ($depends) has no versioned $lib from dpkg-shlibdeps"
done

dpkg-deb -x "$deb" "$out/root"
for f in usr/bin/rq57 usr/share/man/man1/rq57.1.gz usr/share/bash-completion/completions/rq57 \
         usr/include/rq57/rq57.h usr/share/doc/rq57/copyright usr/share/doc/rq57/changelog.gz; do
  [ -e "$out/root/$f" ] || fail "no $f in the package"
done
ls "$out"/root/usr/lib*/librq57_lib.so* "$out"/root/usr/lib*/pkgconfig/rq57.pc \
   "$out"/root/usr/lib*/cmake/rq57/rq57Config.cmake >/dev/null || fail "libraries, pkg-config or CMake files missing"

tool="$out/root/usr/bin/rq57"
"$@" "$tool" --version | grep -qx "rq57 $version" || fail "the extracted tool gives no version"
"$@" "$tool" --sim distance=500 range -n 3 --format csv >"$out/range.csv" || fail "the extracted tool does not range"
[ "$(wc -l <"$out/range.csv")" -eq 4 ] || fail "range -n 3 gave $(cat "$out/range.csv")"
man -l "$out/root/usr/share/man/man1/rq57.1.gz" >/dev/null 2>&1 || fail "the manual does not render"

lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || true
if grep -q '^E:' "$out/lintian.log"; then
  cat "$out/lintian.log" >&2
  fail "lintian reports errors"
fi
grep -q '^W:' "$out/lintian.log" && cat "$out/lintian.log"
exit 0
