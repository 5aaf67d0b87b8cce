#!/usr/bin/env bash
# Instruction counts of the JNI ranging() native under callgrind, beyond the
# host layer's take_sample that it runs: exact and repeatable where the JVM's
# wall-clock timings are not.
#
#   bench/callgrind_jni.sh BUILD_DIR [CALLS]
#
# Runs the JVM harness (bench/java, interpreted) over the i2c-dev emulation
# under callgrind, collecting inside RQ57Ranging only, and prints a Markdown
# table of instructions per ranging() call (inclusive, the first call's
# look-ups spread over all calls).
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
calls=${2:-5000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

env LD_PRELOAD="$build/sim/i2cdev/librq57sim_i2cdev.so" RQ57_SIM="boot_ms=0,distance=800" \
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" --toggle-collect=RQ57Ranging \
    java -Xint -XX:+UseSerialGC -Djava.library.path="$build/bridge" \
      -cp "$build/java/rq57sdk.jar:$build/bench/rq57-bench-jni.jar" \
      com.kelo.rq57sdk.bench.RangingBench 0 "$calls" >"$out/jvm.txt" 2>"$out/valgrind.log"
callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out/cg.out" >"$out/annotate.txt"
callgrind_annotate --tree=calling --inclusive=yes --auto=no --threshold=100 "$out/cg.out" >"$out/calls.txt"

# The summed inclusive count of the functions whose name matches a pattern
# ("  1,234,000 (12.3%)  file:name(args) [object]"; pieces inlined from other
# files, listed without an object, are in their function's count already).
ir_of() {
    awk -v re="$1" '/\]$/ { fn = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", fn); sub(/^[^:]*:/, "", fn)
        if (fn ~ re) { gsub(",", "", $1); sum += $1 } } END { print sum + 0 }' "$out/annotate.txt"
}
# How often the functions matching a pattern were called ("  > file:name (12x) [object]").
calls_of() {
    grep -E "^ *[0-9,]+ +\([^)]*\) +> +[^ ]*:($1) \(" "$out/calls.txt" |
        sed -E 's/.*\(([0-9,]+)x\).*/\1/' | tr -d , | awk '{ sum += $1 } END { print sum + 0 }'
}
per_call() { awk -v ir="$1" -v n="$calls" 'BEGIN { printf "%.0f", ir / n }'; }

# Collection runs inside RQ57Ranging only: the program's total is the native's.
native=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$out/annotate.txt")
sample=$(ir_of '^rq57host::take_sample\(')
lookups=$(ir_of '^jni_(FindClass|GetFieldID|NewLocalRef|NewWeakGlobalRef|DeleteWeakGlobalRef) ')
log_line=$(ir_of '^rq57transport::log(_text)?\(')
liblog=$(ir_of '^__android_log_write ')
if [ -z "$native" ] || [ "$sample" = 0 ]; then
    echo "callgrind_jni.sh: no count for RQ57Ranging or take_sample" >&2
    exit 1
fi

echo "| JNI \`ranging()\` | instructions per call |"
echo "|---|---:|"
printf '| native beyond `take_sample` | %s |\n' "$(per_call $((native - sample)))"
printf '| of it, `RQ57Data` class and field look-ups | %s |\n' "$(per_call "$lookups")"
printf '| of it, the entry log line | %s |\n' "$(per_call "$log_line")"
printf '| of the log line, liblog'"'"'s own write (`__android_log_write`) | %s |\n' "$(per_call "$liblog")"
printf '| class look-ups (`FindClass`) in all %s calls | %s |\n' "$calls" "$(calls_of jni_FindClass)"
echo
echo "ranging() calls: $calls, interpreted JVM (-Xint); $(valgrind --version)"
