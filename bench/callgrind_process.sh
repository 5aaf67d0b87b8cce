#!/usr/bin/env bash
# Instructions of whole processes under callgrind, each beside the run it is
# measured against: the tool's trace (a traced run against the same run
# untraced) and the i2c-dev emulation's start-up (a client on the emulation
# against the same client without it, which finds no node and stops, and
# against the same client with an empty preload library).
#
#   bench/callgrind_process.sh BUILD_DIR [SAMPLES]
#
# SAMPLES is the length of the ranging run (default 20000). Prints a Markdown
# table; the counts include the loader and everything the process runs.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
samples=${2:-20000}
tool="$build/tools/rq57/rq57"
emulation="$build/sim/i2cdev/librq57sim_i2cdev.so"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# instructions NAME STATUS [VAR=VALUE...] -- COMMAND...: the process's total
# count; it has to end with exit status STATUS. (A preload in valgrind's
# environment goes into its launcher too, which is not counted.)
instructions() {
    local name=$1 want=$2 vars=() status=0
    shift 2
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    env "${vars[@]}" valgrind --tool=callgrind --callgrind-out-file="$out/$name.out" --log-file="$out/$name.log" \
        "$@" >/dev/null 2>"$out/$name.err" || status=$?
    if [ "$status" != "$want" ]; then
        echo "callgrind_process.sh: $name ended with status $status, not $want:" >&2
        cat "$out/$name.err" >&2
        exit 1
    fi
    awk '/Collected :/ { print $NF; exit }' "$out/$name.log"
}

row() {  # label count reference-label reference-count
    awk -v l="$1" -v n="$2" -v rl="$3" -v r="$4" \
        'BEGIN { printf "| %s | %d | %s | %d | %.2f |\n", l, n, rl, r, n / r }'
}

drnu=(--sim distance=150 calibrate drnu)
range=(range -n "$samples")
i2cget=(/usr/sbin/i2cget -y 1 0x55 0x20)

# Counted first: a run that fails stops the script here.
drnu_trace=$(instructions drnu_trace 0 -- "$tool" --trace /dev/null "${drnu[@]}")
drnu_plain=$(instructions drnu 0 -- "$tool" "${drnu[@]}")
range_trace=$(instructions range_trace 0 -- "$tool" --trace /dev/null "${range[@]}")
range_plain=$(instructions range 0 -- "$tool" "${range[@]}")
i2cget_emulated=$(instructions i2cget_emulated 0 "LD_PRELOAD=$emulation" -- "${i2cget[@]}")
i2cget_alone=$(instructions i2cget 1 -- "${i2cget[@]}")
# What any preload costs the same client: a library with one function and
# nothing to do, which the loader still maps, relocates and initialises.
echo 'int rq57_bench_nothing(void) { return 0; }' >"$out/nothing.c"
cc -O2 -shared -fPIC -o "$out/libnothing.so" "$out/nothing.c"
i2cget_nothing=$(instructions i2cget_nothing 1 "LD_PRELOAD=$out/libnothing.so" -- "${i2cget[@]}")

echo "| process | instructions | against | instructions | ratio |"
echo "|---|---:|---|---:|---:|"
row '`rq57 --trace /dev/null calibrate drnu`' "$drnu_trace" 'untraced' "$drnu_plain"
row "\`rq57 --trace /dev/null range -n $samples\`" "$range_trace" 'untraced' "$range_plain"
row '`i2cget -y 1 0x55 0x20` on the emulation' "$i2cget_emulated" \
    'without it (no node: stops at the open)' "$i2cget_alone"
row '`i2cget -y 1 0x55 0x20` with an empty preload' "$i2cget_nothing" \
    'without it (no node: stops at the open)' "$i2cget_alone"
echo
echo "$(valgrind --version); $(dpkg-query -W -f='i2c-tools ${Version}' i2c-tools 2>/dev/null || echo i2c-tools)"
