#!/usr/bin/env bash
# Instruction counts of the hot path under callgrind: exact and repeatable
# where wall-clock timings on a shared machine are not.
#
#   bench/callgrind.sh BUILD_DIR [CALLS]
#
# Runs rq57_hotpath_count under callgrind and prints a Markdown table of the
# instructions per call of each operation (inclusive: callees and the instant
# bus's callbacks counted in; each wrapper adds a handful of its own).
set -euo pipefail
build=${1:?build directory}
calls=${2:-1000}
prog="$build/bench/rq57_hotpath_count"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" "$prog" "$calls" >/dev/null 2>"$out/valgrind.log"
callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.out" >"$out/annotate.txt"

# "        1,234,000 (12.3%)  ???:count_xtalk_main [/path]" -> count_xtalk_main 1234000
ir_of() {
    awk -v fn="$1" '$0 ~ (":" fn " ") || $0 ~ (":" fn "$") { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt"
}

row() {  # name function
    local ir
    ir=$(ir_of "$2")
    if [ -z "$ir" ]; then echo "callgrind.sh: no count for $2" >&2; exit 1; fi
    printf '| %s | %s |\n' "$1" "$(awk -v ir="$ir" -v n="$calls" 'BEGIN { printf "%.0f", ir / n }')"
}

echo "| operation (instant bus) | instructions per call |"
echo "|---|---:|"
row '`XTalk_Main`' count_xtalk_main
row '`AE_MainFunc`, steady' count_ae_steady
row '`AE_MainFunc`, gray capture due' count_ae_gray_due
row '`rq57host::take_sample`, continuous, steady' count_take_sample
row '`RQ57_GetRangingData`, continuous' count_get_ranging_data
row '`ZK_atan2`' count_zk_atan2
row 'libm `atan2`' count_libm_atan2
row '`ZK_sin`' count_zk_sin
row 'libm `sin`' count_libm_sin
row '`ZK_cos`' count_zk_cos
row 'libm `cos`' count_libm_cos
row '`polyfit`, 16 points, degree 1' count_polyfit16
row '`RQ57_temperature` (8 mailbox accesses + conversion)' count_temperature
echo
echo "calls per operation: $calls; $(valgrind --version)"
