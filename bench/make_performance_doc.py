#!/usr/bin/env python3
"""Writes docs/performance.md from the results that scripts/bench gathers.

    make_performance_doc.py RESULTS_DIR OUTPUT

RESULTS_DIR holds opcost.md (rq57_opcost), host.json and sim.json (Google
Benchmark, with median aggregates), bridge.jsonl (one Google Benchmark JSON
document per run), jvm.txt (key=value lines of the JVM harness, one block per
run), callgrind.md (bench/callgrind.sh), callgrind_jni.md
(bench/callgrind_jni.sh), callgrind_python.md (bench/callgrind_python.sh) and
process.md (bench/callgrind_process.sh) and sensors.md (rq57_bench_sensors'
table).

The page's sections that this script does not write (figures measured by
hand or by other means) are kept as they stand, after the generated ones.
"""
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys

# The goals this page is measured against.
HOST_INSTRUCTIONS_PER_SAMPLE = 900
PYTHON_RATIO = 1.2
HOST_SHARE_OF_SAMPLE = 1e-3
ZK_RATIO = 2.0
SIM_SPEEDUP = 200.0
JNI_OVERHEAD_US = 10.0
# A traced run of the tool against the same run untraced, in instructions.
TRACED_RUN_RATIO = 3.0
# A client on the i2c-dev emulation against the same client alone: the
# emulation should cost it nothing.
EMULATED_CLIENT_RATIO = 1.0
SEVERAL_SENSORS = {4: 3.6, 8: 7.0}  # sensors -> times one sensor\'s sample rate


def medians(path):
    """Benchmark name -> its median aggregate (time in ns, counters)."""
    with open(path) as f:
        doc = json.load(f)
    out = {}
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"]] = b
    return out


def ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def json_docs(path):
    text = open(path).read()
    dec = json.JSONDecoder()
    i, docs = 0, []
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return docs
        doc, i = dec.raw_decode(text, i)
        docs.append(doc)


def jvm_runs(path):
    runs, cur = [], {}
    for line in open(path):
        if "=" not in line:
            continue
        k, v = line.strip().split("=", 1)
        if k == "warmup" and cur:
            runs.append(cur)
            cur = {}
        cur[k] = v
    if cur:
        runs.append(cur)
    return runs


def callgrind_counts(text):
    """Operation label -> instructions per call."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"\| (.+) \| (\d+) \|$", line)
        if m:
            out[m.group(1)] = int(m.group(2))
    return out


def table_rows(text, first_header):
    """The rows of the Markdown table whose header begins with first_header, as dicts by header."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith(first_header):
            header = [c.strip() for c in line.strip("|").split("|")]
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(dict(zip(header, (c.strip() for c in row.strip("|").split("|")))))
            return rows
    raise SystemExit(f"no table headed {first_header!r}")


def shortest_sample(opcost):
    """(period in ms, label) of the shortest sample period measured on the model."""
    rows = table_rows(opcost, "| bus | range mode | 3D exposure (us) |")
    best = min(rows, key=lambda r: float(r["sample period (ms)"]))
    label = f"{best['bus']}, {best['range mode']}, 3D exposure {best['3D exposure (us)']} us"
    return float(best["sample period (ms)"]), label


def op_rows(opcost):
    rows = [l for l in opcost.splitlines() if l.startswith("| `")]
    off = [l for l in rows if l.split("|")[7].strip() != "0"]
    return rows, off


def process_counts(text):
    """Process label -> (instructions, reference label, its instructions, ratio)."""
    out = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[1].isdigit():
            out[cells[0]] = (int(cells[1]), cells[2], int(cells[3]), float(cells[4]))
    return out


def verdict(ok):
    return "met" if ok else "**not met**"


def git_commit():
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", ".", ":!docs"]).returncode != 0
        return f"`{head}`" + (" with changes not yet committed" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def sensor_rates(text):
    """Sensors -> the lowest times one sensor's rate in rq57_bench_sensors' tables."""
    out = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 7 and cells[0].isdigit():
            n = int(cells[0])
            out[n] = min(out.get(n, float("inf")), float(cells[6]))
    return out


def sections(text):
    """The page's `## ` sections: (heading, text from the heading to the next one)."""
    parts = ("\n" + text).split("\n## ")[1:]
    return [(p.split("\n", 1)[0], "## " + p.rstrip("\n") + "\n") for p in parts]


def kept_sections(path, generated):
    """The sections of the page at `path` whose headings are not among `generated`."""
    try:
        text = open(path).read()
    except FileNotFoundError:
        return []
    return [(h, body) for h, body in sections(text) if h not in generated]


# The sections main() writes, in order; every other section of the page is kept.
GENERATED_HEADINGS = [
    "Goals",
    "Bus cost of every operation",
    "Bus time of one sample",
    "Host cost of the ranging path (no bus time)",
    "Instruction counts (callgrind)",
    "JNI `ranging` round trip",
    "Whole processes (callgrind)",
    "What virtual time counts",
    "Speed of the virtual sensor",
    "Several sensors in continuous mode",
]


def main():
    res, target = sys.argv[1], sys.argv[2]
    opcost = open(os.path.join(res, "opcost.md")).read()
    host = medians(os.path.join(res, "host.json"))
    sim = medians(os.path.join(res, "sim.json"))
    cg_text = open(os.path.join(res, "callgrind.md")).read()
    cg = callgrind_counts(cg_text)
    jni_cg_text = open(os.path.join(res, "callgrind_jni.md")).read()
    jni_cg = callgrind_counts(jni_cg_text)
    py_cg_text = open(os.path.join(res, "callgrind_python.md")).read()
    py_ratios = {r["Python, virtual sensor"]: float(r["times the C++ sample"])
                 for r in table_rows(py_cg_text, "| Python, virtual sensor |")}
    sensors_text = open(os.path.join(res, "sensors.md")).read()
    rates = sensor_rates(sensors_text)
    proc_text = open(os.path.join(res, "process.md")).read()
    procs = process_counts(proc_text)
    traced = {k: v for k, v in procs.items() if k.startswith("`rq57 --trace")}
    emulated = next(v for k, v in procs.items() if "on the emulation" in k)
    empty_preload = next(v for k, v in procs.items() if "with an empty preload" in k)

    bridge = [d for d in json_docs(os.path.join(res, "bridge.jsonl"))]
    # Timed on the kernel's clock: the emulation runs the process's clocks ahead by its virtual sleeps.
    path_us = statistics.median(
        b["wall_us_per_call"] for d in bridge for b in d["benchmarks"] if b["name"].startswith("BM_BridgeSamplePath"))
    log_us = statistics.median(
        b["real_time"] for d in bridge for b in d["benchmarks"] if b["name"] == "BM_AndroidLogEntryLine")
    jvm = jvm_runs(os.path.join(res, "jvm.txt"))
    ranging_us = statistics.median(float(r["ranging_us_per_call"]) for r in jvm)
    calib_us = statistics.median(float(r["getcalibdata_us_per_call"]) for r in jvm)
    jni_calls = jvm[0]["calls"]
    overhead_us = ranging_us - path_us

    rows, off = op_rows(opcost)

    per_sample_ir = cg["`rq57host::take_sample`, continuous, steady"]
    per_sample_ns = ns(host["BM_HostPerSample"])
    per_sample_allocs = host["BM_HostPerSample"].get("allocs_per_iter", 0.0)
    fastest_sample_ms, fastest_label = shortest_sample(opcost)
    share = per_sample_ns / (fastest_sample_ms * 1e6)

    ratios = []
    for fn in ("atan2", "sin", "cos"):
        zk, libm = ns(host[f"BM_ZK_{fn}"]), ns(host[f"BM_libm_{fn}"])
        ratios.append((fn, zk, libm, zk / libm, cg[f"`ZK_{fn}`"], cg[f"libm `{fn}`"]))
    zk_ok = all(r[3] <= ZK_RATIO for r in ratios)

    drnu_trace = sim["BM_SimDrnuCalibration/trace:1/manual_time"]
    drnu_plain = sim["BM_SimDrnuCalibration/trace:0/manual_time"]
    stream_trace = sim["BM_SimRangingStream/trace:1/manual_time"]
    stream_plain = sim["BM_SimRangingStream/trace:0/manual_time"]

    def host_row(name, label):
        b = host[name]
        allocs = b.get("allocs_per_iter")
        a = "" if allocs is None else f"{allocs:g}"
        return f"| {label} | {ns(b):.1f} | {a} |"

    load = os.getloadavg()
    lines = []
    w = lines.append
    kept = kept_sections(target, GENERATED_HEADINGS)
    w("# Performance")
    w("")
    w("Generated by `scripts/bench` (do not edit by hand): the op-cost table and the bus-time model by "
      "`rq57_opcost`, timings by the Google Benchmark programs in `bench/`, the JNI round trip by the JVM "
      "harness `bench/java`, instruction counts by `bench/callgrind.sh`, `bench/callgrind_jni.sh`, "
      "`bench/callgrind_python.sh` and, for whole processes, `bench/callgrind_process.sh`." +
      ("" if not kept else " The last sections (" + ", ".join(f"\"{h}\"" for h, _ in kept) +
       ") are measured by hand or by other means; `scripts/bench` keeps them as they stand."))
    w("")
    w(f"Measured {datetime.date.today().isoformat()} at commit {git_commit()} on {platform.machine()}, "
      f"{os.cpu_count()} CPUs, load average {load[0]:.1f} (a shared machine: timings are medians of "
      f"several runs; bus counts, virtual time and instruction counts are exact).")
    w("")
    w("## Goals")
    w("")
    w("| goal | measured | |")
    w("|---|---|---|")
    w(f"| no operation spends a transfer or a wait beyond its floor | {len(rows) - len(off)} of {len(rows)} "
      f"operations at their floor | {verdict(not off)} |")
    w(f"| host computing per sample (`rq57host::take_sample` on a bus that answers at once: the reading, "
      f"crosstalk correction, auto-exposure with no gray capture due, millimetres) at most "
      f"{HOST_INSTRUCTIONS_PER_SAMPLE} instructions | {per_sample_ir} instructions | "
      f"{verdict(per_sample_ir <= HOST_INSTRUCTIONS_PER_SAMPLE)} |")
    w(f"| ... and no allocation | {per_sample_allocs:g} allocations per sample | {verdict(per_sample_allocs == 0)} |")
    w(f"| ... below one part in a thousand of a sample's time | {per_sample_ns:.0f} ns against "
      f"{fastest_sample_ms:.2f} ms (the shortest sample period measured on the virtual sensor: {fastest_label}): "
      f"{share:.1e} | {verdict(share < HOST_SHARE_OF_SAMPLE)} |")
    w(f"| `ZK_` helpers within {ZK_RATIO:g}x of libm's time | " +
      ", ".join(f"{fn} {r:.2f}x" for fn, _, _, r, _, _ in ratios) + f" | {verdict(zk_ok)} |")
    w(f"| a full DRNU calibration simulated at least {SIM_SPEEDUP:g} times faster than the sensor | "
      f"{drnu_trace['sensor_s_per_wall_s']:.0f}x with the trace on, {drnu_plain['sensor_s_per_wall_s']:.0f}x "
      f"without | {verdict(drnu_trace['sensor_s_per_wall_s'] >= SIM_SPEEDUP)} |")
    w(f"| a traced run of the tool (`rq57 --trace`) at most {TRACED_RUN_RATIO:g}x the instructions of the same run "
      f"untraced | " + ", ".join(f"{k} {v[3]:.2f}x" for k, v in traced.items()) +
      f" | {verdict(all(v[3] <= TRACED_RUN_RATIO for v in traced.values()))} |")
    w(f"| a client on the i2c-dev emulation (`i2cget`, a whole process) costs no more instructions than the "
      f"same client alone | {emulated[0]} against {emulated[2]}: {emulated[3]:.2f}x; "
      f"an empty preload library alone makes it {empty_preload[0]}, {empty_preload[3]:.2f}x, so no preload "
      f"can meet this goal | {verdict(emulated[3] <= EMULATED_CLIENT_RATIO)} |")
    goal = ", ".join(f"{n} at least {x:g}x" for n, x in SEVERAL_SENSORS.items())
    seen = ", ".join(f"{n}: {rates.get(n, 0.0):.2f}x" for n in SEVERAL_SENSORS)
    w(f"| several sensors in continuous mode against one sensor's sample rate: {goal} | {seen} | "
      f"{verdict(all(rates.get(n, 0.0) >= x for n, x in SEVERAL_SENSORS.items()))} |")
    w(f"| JNI `ranging` overhead under {JNI_OVERHEAD_US:g} us per call beyond the bus | {overhead_us:.1f} us "
      f"(of which the entry log line {log_us:.1f} us) | {verdict(overhead_us < JNI_OVERHEAD_US)} |")
    find_class = next(v for k, v in jni_cg.items() if k.startswith("class look-ups"))
    w(f"| JNI `ranging` looks up `RQ57Data` and its fields once | {find_class} class look-up(s) in "
      f"{jni_cg_text.split('ranging() calls: ')[1].split(',')[0]} calls (callgrind) | {verdict(find_class == 1)} |")
    read_ratio = py_ratios["`Sensor.read()`"]
    many_ratio = py_ratios["`Sensor.read_many(n)`, per element"]
    w(f"| Python `read()` and `read_many` per element within {PYTHON_RATIO:g}x of the C++ sample's "
      f"instructions | {read_ratio:.2f}x, {many_ratio:.2f}x | "
      f"{verdict(read_ratio <= PYTHON_RATIO and many_ratio <= PYTHON_RATIO)} |")
    w("")
    w("## Bus cost of every operation")
    w("")
    w("Each operation runs on its own virtual RQ57 (24 MHz, target at 800 mm unless named), brought up by the "
      "host layer as the bridge's `init` does (`rq57host::bring_up`; continuous mode unless named; a frame in "
      "progress, as in a running stream). "
      "Reads and writes are bus transfers; waits are the virtual milliseconds the core asked for. The floor is "
      "what the operation's algorithm needs, built from the register layer (a direct access 1 transfer, a "
      "16-bit access 2, a TOF write 2 without waits, a TOF or OTP read 3 transfers and 2 ms), plus what the "
      "sensor paces: every poll that found it not ready (1 read, 1 ms) and, in the loops of auto-exposure and "
      "the calibrations, the samples, exposure writes, gray captures and block transfers that the data called "
      "for. *Excess* is measured minus floor; the ctest `core_opcost_at_floor` fails on any. The column "
      "*with the bridge's transport* adds the 1 ms sleep after every read.")
    w("")
    w(opcost.split("\n\nOne combined")[0])
    w("")
    w("## Bus time of one sample")
    w("")
    w("One combined" + opcost.split("\n\nOne combined", 1)[1].rstrip())
    w("")
    w("## Host cost of the ranging path (no bus time)")
    w("")
    w("On a bus that answers at once (every flag ready, the mailbox ready at the first poll, waits that take "
      "no time). Median wall time per call; allocations counted by interposing `malloc`.")
    w("")
    w("| benchmark | ns per call | allocations per call |")
    w("|---|---:|---:|")
    for name, label in [
        ("BM_XTalk_Main", "`XTalk_Main`"),
        ("BM_AE_MainFunc_Steady", "`AE_MainFunc`, steady state"),
        ("BM_HostPerSample", "`rq57host::take_sample` (per sample: reading, crosstalk, auto-exposure, mm)"),
        ("BM_AE_MainFunc_GrayDue", "`AE_MainFunc`, gray capture due"),
        ("BM_GetRangingData_InstantBus/continuous:1", "`RQ57_GetRangingData`, continuous"),
        ("BM_GetRangingData_InstantBus/continuous:0", "`RQ57_GetRangingData`, single-shot"),
        ("BM_polyfit16/degree:1", "`polyfit`, 16 points, degree 1"),
        ("BM_polyfit16/degree:3", "`polyfit`, 16 points, degree 3"),
        ("BM_RQ57_temperature_InstantBus", "`RQ57_temperature` (8 mailbox accesses + conversion)"),
    ]:
        w(host_row(name, label))
    w("")
    w("Math helpers beside libm, same inputs (|x| <= 10), same run:")
    w("")
    w("| function | `ZK_` ns | libm ns | time ratio | `ZK_` instructions | libm instructions |")
    w("|---|---:|---:|---:|---:|---:|")
    for fn, zk, libm, r, zi, li in ratios:
        w(f"| {fn} | {zk:.1f} | {libm:.1f} | {r:.2f} | {zi} | {li} |")
    w("")
    w("## Instruction counts (callgrind)")
    w("")
    w(cg_text.rstrip())
    w("")
    w("Beyond the C++ sample, in instructions (`bench/callgrind_jni.sh`: the JVM harness under callgrind, "
      "collecting inside the native only):")
    w("")
    w(jni_cg_text.rstrip())
    w("")
    w("The Python module on the virtual sensor (`bench/callgrind_python.sh`: each run's count less that of "
      "a run that only opens the sensor):")
    w("")
    w(py_cg_text.rstrip())
    w("")
    w("## JNI `ranging` round trip")
    w("")
    w(f"`ranging()` of `librq57sdk` called {jni_calls} times in a JVM (after a warm-up) over the i2c-dev "
      f"emulation, whose sleeps are virtual; beside it, the host layer's `take_sample` in C++ "
      f"(`rq57_bench_bridge`: sample, crosstalk, auto-exposure, millimetres, after the bridge's own `init` "
      f"native) over the same emulation and the same samples. The difference is what the "
      f"native adds: the JNI call, the object and three field stores (the class and its three fields are "
      f"looked up by the first call only), "
      f"and the entry log line (Debian's liblog writes it to standard error, here /dev/null). Medians of "
      f"{len(jvm)} alternating runs.")
    w("")
    w("| | us per call |")
    w("|---|---:|")
    w(f"| JVM `ranging()` | {ranging_us:.2f} |")
    w(f"| C++ sample path, same samples | {path_us:.2f} |")
    w(f"| overhead of the native | {overhead_us:.2f} |")
    w(f"| of it, the entry log line (`__android_log_print`) | {log_us:.2f} |")
    w(f"| JVM `getCalibData()` (no bus: call, array, copy), for scale | {calib_us:.3f} |")
    w("")
    w("## Whole processes (callgrind)")
    w("")
    w("Every instruction of a process, the loader's included, beside the run it is measured against: the "
      "tool's trace, written as it grows (to /dev/null here), against the same run untraced; and the i2c-dev "
      "emulation's cost to a client, `i2cget` reading one register of the virtual RQ57 through it, against "
      "the same `i2cget` without it, which finds no node and stops at the open (its own start-up and exit), "
      "and the same `i2cget` with a preload library of one empty function: what the loader spends on any "
      "preload before it does anything.")
    w("")
    w(proc_text.rstrip())
    w("")
    w('## What virtual time counts')
    w('')
    w('The two ways of running on the virtual RQ57 count time differently:')
    w('')
    w("- The in-process virtual sensor (the tool's `--sim`, Python's `sim=`, tests, benchmarks, fuzzers) counts only the waits the host asks for (`wait_ms`, `wait_10us`) and the sensor's own latencies. A bus access takes no virtual time, so the times it reports are the driver's waits alone.")
    w("- The i2c-dev emulation (`rq57 sim`, `LD_PRELOAD`) also counts every request's time on a 400 kHz bus, 2.5 us a clock: a start (or repeated start) and the address byte with its acknowledge (10 clocks) for each message, 9 clocks for each byte and its acknowledge, and a stop (1 clock) at the end, also after a byte that failed or an address nobody acknowledged. A byte-data read (`i2cget`) is 39 clocks, 97.5 us; a two-byte write is 29 clocks, 72.5 us. Nanoseconds short of a microsecond carry over to the next request. The sensors and the process's clocks move on by that time, so a client that polls without sleeping sees the sensor boot. Sleeps add their own length. With `RQ57_SIM_CLOCK=real` neither counts: the sensor follows the monotonic clock.")
    w('')
    w("## Speed of the virtual sensor")
    w("")
    w("Sensor seconds simulated per wall second, median of the runs; each run on a fresh sensor after "
      "bring-up.")
    w("")
    w("| workload | sensor time (s) | wall time (ms) | sensor s per wall s |")
    w("|---|---:|---:|---:|")
    for b, label in [(drnu_trace, "DRNU calibration (`RQ57_Calibration`, 150 mm), trace on"),
                     (drnu_plain, "DRNU calibration, trace off"),
                     (stream_trace, "ranging stream, 1000 samples of `rq57host::take_sample`, trace on"),
                     (stream_plain, "ranging stream, trace off")]:
        w(f"| {label} | {b['sensor_s']:.2f} | {ns(b) / 1e6:.2f} | {b['sensor_s_per_wall_s']:.0f} |")
    w("")
    w("## Several sensors in continuous mode")
    w("")
    w("The aggregate sample rate of 1, 2, 4 and 8 sensors through librq57host (`rq57_bench_sensors`), each "
      "in continuous mode and read from its own thread, on the i2c-dev emulation with the real clock "
      "(`RQ57_SIM_CLOCK=real`, which counts no time on the bus itself), each count measured for 10 s after "
      "auto-exposure settled. A sensor waits for its frames holding only its own lock: the "
      "sample's poll of buffer-valid, and auto-exposure's wait for the next frame when it captures a gray "
      "value or sets an exposure for its probe. The core's lock is held for the rest of a sample, about "
      "5.5 ms of a sensor's 57 ms (five reads, each followed by the transport's 1 ms pause).")
    w("")
    lines.extend(sensors_text.strip().splitlines())
    w("")
    text = "\n".join(lines)
    assert [h for h, _ in sections(text)] == GENERATED_HEADINGS, "GENERATED_HEADINGS lists another page"
    with open(target, "w") as f:
        f.write(text + "".join("\n" + body for _, body in kept))


if __name__ == "__main__":
    main()
