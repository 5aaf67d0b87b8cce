#!/usr/bin/env bash
# Instruction counts of the Python module's readings under callgrind, beside
# the C++ sample they wrap: exact and repeatable where timings are not.
#
#   bench/callgrind_python.sh BUILD_DIR [N]
#
# Runs bench/python_read_count.py on the virtual sensor three times: start-up
# alone, N calls of Sensor.read(), one Sensor.read_many(N). A reading's cost
# is its run's count less the start-up's, over N; the C++ sample is
# the host's sample (rq57host::Sensor::sample, or take_sample) inclusive count
# per call in the same run.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
n=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Debian's NumPy belongs to the system interpreter.
python=/usr/bin/python3
for mode in open read many; do
    env PYTHONPATH="$build/python" PYTHONHASHSEED=0 \
      valgrind --tool=callgrind --callgrind-out-file="$out/$mode.out" \
        "$python" "$here/python_read_count.py" "$mode" "$n" 2>"$out/$mode.log"
    callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$out/$mode.out" >"$out/$mode.txt"
done

total() { awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' "$out/$1.txt"; }
# The module reads through its sensor object, which wraps the host's sample.
sample() {
    awk '/\]$/ && /:rq57host::(Sensor::sample|take_sample)\(/ { gsub(",", "", $1); print $1; exit }' "$out/$1.txt"
}
start=$(total open)
cxx=$(sample read)
if [ -z "$cxx" ]; then echo "callgrind_python.sh: no count for the host's sample" >&2; exit 1; fi
wrapped=$(grep -q ':rq57host::Sensor::sample(' "$out/read.txt" && echo 'rq57host::Sensor::sample' || echo 'rq57host::take_sample')

row() {  # label run
    awk -v label="$1" -v all="$(total "$2")" -v start="$start" -v cxx="$cxx" -v n="$n" 'BEGIN {
        per = (all - start) / n; printf "| %s | %.0f | %.2f |\n", label, per, per / (cxx / n) }'
}
echo "| Python, virtual sensor | instructions per reading | times the C++ sample |"
echo "|---|---:|---:|"
awk -v cxx="$cxx" -v n="$n" -v w="$wrapped" 'BEGIN { printf "| C++ sample (`%s`) | %.0f | 1.00 |\n", w, cxx / n }'
row '`Sensor.read()`' read
row '`Sensor.read_many(n)`, per element' many
echo
echo "readings per run: $n; $("$python" --version); $(valgrind --version)"
