#!/usr/bin/env python3
"""Benchmark suite: builds the program and bench driver in build-bench/, generates the scenes
(once) into bench/out/scenes/, and for every scene times the fast path and the literal path on
one thread and on every thread, as medians of several runs. Checks that every image is the same
for both paths and for 1, 2 and all threads. Writes the table to stdout and bench/out/results.md.

usage: bench/run.py [--runs N] [--threads-all N] [--sizes 10,1000,100000,1000000] [--only NAME,...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
OUT = os.path.join(ROOT, "bench", "out")
SCENES = os.path.join(OUT, "scenes")


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build():
    run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DRAYTRACE_BENCH=ON",
         "-DRAYTRACE_TESTS=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "-j", "8"], stdout=subprocess.DEVNULL)


def generate(sizes):
    stamp = os.path.join(SCENES, ".sizes")
    wanted = ",".join(str(s) for s in sizes)
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    run([sys.executable, os.path.join(ROOT, "bench", "generate_scenes.py"), SCENES, "--sizes", wanted])
    with open(stamp, "w") as out:
        out.write(wanted)


def driver(scene, literal, threads, views=None):
    command = [os.path.join(BUILD, "bench", "raytrace_bench"), "--threads", str(threads)]
    if literal:
        command.append("--literal")
    command.append(scene)
    if views:
        command.append(views)
    result = run(command, stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout)


def machine_scaling(threads):
    """The speed-ups the machine gives plain floating-point work on that many threads."""
    probe = os.path.join(BUILD, "bench", "raytrace_scaling_probe")
    result = run([probe, str(threads), "1"], stdout=subprocess.PIPE, text=True)
    return json.loads(result.stdout)


def peak_memory_kb(scene, literal, views=None):
    """Maximum resident size of the real program rendering the scene on every thread."""
    with tempfile.TemporaryDirectory() as folder:
        command = ["/usr/bin/time", "-f", "%M", os.path.join(BUILD, "raytrace")]
        if literal:
            command.append("--literal")
        command += [scene] + ([views, os.path.join(folder, "view")] if views else [os.path.join(folder, "out.ppm")])
        result = run(command, stderr=subprocess.PIPE, text=True)
        return int(result.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads-all", type=int, default=os.cpu_count())
    parser.add_argument("--sizes", default="10,1000,100000,1000000")
    parser.add_argument("--only", default="", help="comma-separated scene names (default: all)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    build()
    generate(sizes)

    names = ["showcase"] + [f"spheres-{n}" for n in sizes] + ["mix-cylinders", "unbounded"]
    scenes = []
    for name in names:
        scenes += [(name, None), (name + "-primary", None)]
    scenes += [("flythrough", "flythrough.rtview"), ("flythrough-primary", "flythrough.rtview")]
    if args.only:
        keep = set(args.only.split(","))
        scenes = [s for s in scenes if s[0] in keep]

    all_threads = args.threads_all
    probe_before = machine_scaling(all_threads)
    load_before = os.getloadavg()
    started = time.time()
    rows = []
    ok = True
    for name, views in scenes:
        scene = os.path.join(SCENES, name + ".rt3")
        view_path = os.path.join(SCENES, views) if views else None
        # Runs alternate between the paths and thread counts, so a change in the machine's load
        # during the measurement falls on both paths alike.
        samples = {(literal, threads): [] for literal in (False, True) for threads in (1, all_threads)}
        for _ in range(args.runs):
            for threads in (1, all_threads):
                for literal in (False, True):
                    samples[(literal, threads)].append(driver(scene, literal, threads, view_path))
        result = {}
        for literal in (False, True):
            path = "literal" if literal else "fast"
            one = samples[(literal, 1)]
            every = samples[(literal, all_threads)]
            two = driver(scene, literal, 2, view_path)
            result[path] = {
                "read": statistics.median(s["read"] for s in one + every),
                "render1": statistics.median(s["render"] for s in one),
                "renderN": statistics.median(s["render"] for s in every),
                "rays": one[0]["rays"],
                "hashes": {s["hash"] for s in one + every} | {two["hash"]},
                "peak_kb": peak_memory_kb(scene, literal, view_path),
            }
            r = result[path]
            print(f"  {name:22s} {path:7s} read {r['read']:8.3f} s  render 1T {r['render1']:8.3f} s  "
                  f"{all_threads}T {r['renderN']:7.3f} s", file=sys.stderr, flush=True)
        identical = len(result["fast"]["hashes"] | result["literal"]["hashes"]) == 1
        ok = ok and identical
        rows.append((name, result, identical))
    load_after = os.getloadavg()
    probe_after = machine_scaling(all_threads)

    lines = []
    lines.append(f"Runs per figure: {args.runs} (medians); all threads = {all_threads}; "
                 f"load average before {load_before[0]:.1f}, after {load_after[0]:.1f}; "
                 f"{(time.time() - started) / 60:.1f} minutes.")
    lines.append("")
    lines.append(f"The machine itself, for comparison with the speed-ups: independent multiply-adds with nothing "
                 f"shared scale {probe_before['multiply_adds']:.1f}x before and {probe_after['multiply_adds']:.1f}x "
                 f"after, square roots and divisions {probe_before['roots']:.1f}x and {probe_after['roots']:.1f}x, "
                 f"from 1 to {all_threads} threads (bench/scaling_probe.cpp).")
    lines.append("")
    lines.append("| scene | path | read+index s | render 1 thread s | render all threads s | Mrays/s per thread "
                 "(1 thread) | speed-up all/1 | peak MB | literal/fast: render 1T, read | identical |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|:---:|")
    for name, result, identical in rows:
        for path in ("fast", "literal"):
            r = result[path]
            rate = r["rays"] / r["render1"] / 1e6 if r["render1"] > 0 else 0.0
            speedup = r["render1"] / r["renderN"] if r["renderN"] > 0 else 0.0
            ratio = ""
            if path == "fast":
                lit = result["literal"]
                ratio = (f"{lit['render1'] / r['render1']:.2f}x, {lit['read'] / r['read']:.2f}x"
                         if r["render1"] > 0 and r["read"] > 0 else "")
            lines.append(f"| {name} | {path} | {r['read']:.3f} | {r['render1']:.3f} | {r['renderN']:.3f} | "
                         f"{rate:.2f} | {speedup:.1f} | {r['peak_kb'] / 1024:.0f} | {ratio} | "
                         f"{'yes' if identical else 'NO'} |")
    table = "\n".join(lines)
    print(table)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "results.md"), "w") as out:
        out.write(table + "\n")
    if not ok:
        print("DIFFERENT BYTES between paths or thread counts", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
