#!/usr/bin/env python3
"""Runs two builds of one Google Benchmark program side by side, alternated.

The machine these benchmarks run on is shared, so one run of each build says
little: this runs the old program and the new one in turns (old, new, old,
new, ...), each pinned to the same cores, and reports for every benchmark the
median of each build's runs and their ratio, and the same for each counter
the benchmark sets (user counters such as a ratio or a time per item).

    bench/alternate.py OLD NEW [--runs 5] [--cores 4-7] [-- arguments for both programs]

OLD and NEW are the two programs, for example a build of the same benchmark
source at the base commit and the current one:

    git worktree add --detach ../base <commit>
    cp bench/*_bench.cpp bench/run_dir.h ../base/bench/
    cmake -S ../base -B ../base/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build ../base/build --target albums_bench
    bench/alternate.py ../base/build/bench/albums_bench build/bench/albums_bench \\
        -- --benchmark_filter=AfterAChange

The environment is passed to both programs as it is (KAVRO_BENCH_PHOTOS and
the like). Times are real (wall-clock) times.
"""

import argparse
import json
import shutil
import statistics
import subprocess
import sys


# The fields of Google Benchmark's JSON report that are not user counters.
STANDARD_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
    "error_occurred", "error_message", "aggregate_name", "aggregate_unit", "big_o", "rms",
    "complexity_n", "bytes_per_second", "items_per_second",
}


def run_once(program, cores, args):
    command = [program, "--benchmark_format=json", *args]
    if cores and shutil.which("taskset"):
        command = ["taskset", "-c", cores, *command]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True, text=True)
    report = json.loads(done.stdout)
    times = {}
    counters = {}
    for b in report.get("benchmarks", []):
        if b.get("error_occurred") or b.get("run_type") == "aggregate":
            continue
        name = b["name"] + (" (" + b["label"] + ")" if b.get("label") else "")
        times[name] = (b["real_time"], b["time_unit"])
        for key, value in b.items():
            if key not in STANDARD_FIELDS and isinstance(value, (int, float)) and not isinstance(value, bool):
                counters[name + ": " + key] = (value, "")
    return times, counters


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=5, help="runs of each program (default 5)")
    parser.add_argument("--cores", default="4-7", help="cores to pin both to, as taskset takes them (default 4-7)")
    argv = sys.argv[1:]
    passed = []
    if "--" in argv:
        passed = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    opts = parser.parse_args(argv)
    opts.args = passed

    runs = {"old": [], "new": []}
    counter_runs = {"old": [], "new": []}
    for i in range(opts.runs):
        for which in ("old", "new"):
            times, counters = run_once(getattr(opts, which), opts.cores, opts.args)
            runs[which].append(times)
            counter_runs[which].append(counters)
            print(f"run {i + 1} of {opts.runs}: {which} done", file=sys.stderr)

    print_table(runs, "benchmark", opts.runs)
    if counter_runs["new"][0] or counter_runs["old"][0]:
        print()
        print_table(counter_runs, "counter", opts.runs)


def print_table(runs, heading, count):
    names = list(runs["new"][0].keys())
    names += [n for n in runs["old"][0].keys() if n not in names]
    width = max((len(n) for n in names), default=10)
    print(f"{heading:<{width}}  {'old':>10}  {'new':>10}  {'old/new':>8}   (medians of {count} alternated runs each)")
    for name in names:
        medians = {}
        unit = ""
        for which in ("old", "new"):
            values = [r[name][0] for r in runs[which] if name in r]
            if values:
                medians[which] = statistics.median(values)
                unit = [r[name][1] for r in runs[which] if name in r][0]
        old, new = medians.get("old"), medians.get("new")
        places = 2 if unit else 3  # counters are often ratios near 1
        cell = lambda v: f"{v:8.{places}f}{unit:>2}" if v is not None else f"{'-':>10}"
        ratio = f"{old / new:7.2f}x" if old and new else f"{'-':>8}"
        print(f"{name:<{width}}  {cell(old)}  {cell(new)}  {ratio}")


if __name__ == "__main__":
    main()
