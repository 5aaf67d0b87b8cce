#!/bin/sh
# check_exports.sh NM READELF LIBRQ57SDK LIBRQ57_LIB [sanitized]
#
# librq57sdk exports exactly the bridge's names (the natives, the table, the
# record, the loader's entry and the five transport functions) and needs no
# C++ runtime; the core library needs libc and libm only. With "sanitized" the
# NEEDED lists are not checked (the sanitizer runtimes are needed then), and
# the names a sanitizer adds (__odr_asan.*, __asan_*, ...) do not count.
# Exit status 77 (skipped) when nm or readelf is missing.
set -u
nm=$1 readelf=$2 sdk=$3 core=$4 sanitized=${5:-}

for tool in "$nm" "$readelf"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool not found (binutils)"
        exit 77
    fi
done

failed=0
expected='JNI_OnLoad
RQ57Calibration
RQ57GetCalibData
RQ57Init
RQ57Ranging
RQ57SetCalibData
RQ57StartMeasurement
RQ57StopMeasurement
XTalkCalibration
delay_10us
delay_1ms
g_rq57_dev
i2c_dev_set_bus
i2c_read_byte
i2c_write_byte
methods
register_native_method'

exports=$("$nm" -D --defined-only --format=posix "$sdk" | awk '{ sub(/@.*/, "", $1); print $1 }' | LC_ALL=C sort -u) || {
    echo "nm failed on $sdk"
    exit 1
}
if [ "$sanitized" = sanitized ]; then
    exports=$(printf '%s\n' "$exports" | grep -v '^__\(odr_asan\|asan_\|ubsan_\|tsan_\|sanitizer_\)')
fi
if [ "$exports" != "$expected" ]; then
    echo "$(basename "$sdk") exports differ (< expected, > exported):"
    printf '%s\n' "$expected" >"${TMPDIR:-/tmp}/rq57_exports_expected.$$"
    printf '%s\n' "$exports" | diff "${TMPDIR:-/tmp}/rq57_exports_expected.$$" - | grep '^[<>]'
    rm -f "${TMPDIR:-/tmp}/rq57_exports_expected.$$"
    failed=1
fi

needed() {
    "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p'
}

if [ "$sanitized" != sanitized ]; then
    core_needed=$(needed "$core") || exit 1
    for lib in $core_needed; do
        case $lib in
        libc.so | libc.so.* | libm.so | libm.so.*) ;;
        *)
            echo "$(basename "$core") needs $lib (only libc and libm may be needed)"
            failed=1
            ;;
        esac
    done
    sdk_needed=$(needed "$sdk") || exit 1
    for lib in $sdk_needed; do
        case $lib in
        libstdc++* | libc++* | libgcc_s*)
            echo "$(basename "$sdk") needs $lib (no C++ runtime)"
            failed=1
            ;;
        esac
    done
fi

[ $failed -eq 0 ] && echo "exports: $(printf '%s\n' "$exports" | wc -l) names as expected"
exit $failed
