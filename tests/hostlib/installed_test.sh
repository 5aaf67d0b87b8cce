#!/bin/sh
# installed_test.sh BUILD SOURCE LIBDIR CC CXX CMAKE: installs BUILD into a
# scratch prefix, builds hostlib/examples/ranging.c against it with pkg-config
# and with a CMake project, and runs both on two virtual sensors.
set -eu
build=$1 src=$2 libdir=$3 cc=$4 cxx=$5 cmake=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
example=$src/hostlib/examples/ranging.c

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The library exports its C interface and nothing else (no core, host or sim names).
others=$(nm -D --defined-only "$prefix/$libdir/librq57host.so" | awk '$3 !~ /^rq57host_/ { print $3 }')
[ -z "$others" ] || { echo "librq57host.so exports more than rq57host_*: $others"; exit 1; }

# Each run: both sensors read their own targets, and nothing else is written.
check() {
    out=$("$1" sim:distance=650,seed=1 sim:distance=300,seed=2 2>"$tmp/stderr")
    echo "$out"
    echo "$out" | grep -Eq '^sim:distance=650,seed=1: firmware 2\.21, 24 MHz, at 0x55$'
    [ "$(echo "$out" | grep -Ec '^sensor 0: 6[4-5][0-9] mm, amplitude [0-9]+, exposure [0-9]+ us$')" = 5 ]
    [ "$(echo "$out" | grep -Ec '^sensor 1: (29[0-9]|30[0-9]) mm, amplitude [0-9]+, exposure [0-9]+ us$')" = 5 ]
    [ ! -s "$tmp/stderr" ]
}

# pkg-config, as the README shows it; strict C99, and the header as C++ too.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs rq57host)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$example" $flags -o "$tmp/ranging"
echo '#include <rq57/rq57host.h>' | "$cxx" -x c++ -fsyntax-only -Wall -Wextra -Werror $(pkg-config --cflags rq57host) -
check "$tmp/ranging"

# A bad sensor is named with the library's words.
if "$tmp/ranging" sim:distance=650,fault=never_boot >"$tmp/out" 2>"$tmp/err"; then exit 1; fi
grep -q '^sim:distance=650,fault=never_boot: no RQ57 booted at 0x55 on the virtual RQ57' "$tmp/err"

# CMake, with the package's imported target.
mkdir "$tmp/app"
cp "$example" "$tmp/app/"
cat >"$tmp/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(ranging C)
find_package(rq57 REQUIRED)
add_executable(ranging ranging.c)
target_link_libraries(ranging PRIVATE rq57::rq57host)
CMAKE
"$cmake" -S "$tmp/app" -B "$tmp/app/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$tmp/app/build" >/dev/null
check "$tmp/app/build/ranging"
