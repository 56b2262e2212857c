#!/usr/bin/env python3
"""Times two builds of raytrace_bench side by side: runs them in turn (A, B, A, B, ...) on each
scene, optionally pinned to some processors, and prints the medians of the read (with the index
build) and render phases, their ratios, the peak resident memory of each (bytes per sphere) and
whether both made the same image (the driver's hash); "whole" is the median of read + render per
run, the process's own work. A scene given as SCENE.rt3:VIEWS.rtview renders every view of the
view file (the driver's fly-through run).

usage: bench/compare_render.py OLD_DRIVER NEW_DRIVER SCENE.rt3... [--runs N] [--threads N]
                               [--cpus LIST] [--literal-old]
"""
import argparse
import json
import re
import statistics
import subprocess


def sphere_count(scene):
    with open(scene.split(":")[0]) as text:
        for line in text:
            if line.startswith("NUM_SPHERES:"):
                return max(int(line.split()[1]), 1)
    return 1


def run(binary, scene, threads, cpus, literal):
    command = ["/usr/bin/time", "-f", "maxrss %M", binary, "--threads", str(threads)]
    if literal:
        command.append("--literal")
    command += scene.split(":")
    if cpus:
        command = ["taskset", "-c", cpus] + command
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    result = json.loads(done.stdout)
    rss = int(re.search(r"maxrss (\d+)", done.stderr).group(1)) * 1024
    return result["read"], result["render"], result["hash"], rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("scenes", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0, help="0: every processor")
    parser.add_argument("--cpus", default="", help="taskset list, e.g. 3 for one-thread runs")
    parser.add_argument("--literal-old", action="store_true", help="run the old driver with --literal")
    args = parser.parse_args()
    print("| scene | old read s | new read s | old render s | new render s | render old / new | "
          "whole old / new | old peak B/sphere | new peak B/sphere | same image |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for scene in args.scenes:
        spheres = sphere_count(scene)
        phases = {"old": ([], [], [], []), "new": ([], [], [], [])}
        hashes = set()
        for _ in range(args.runs):
            for name, binary in (("old", args.old), ("new", args.new)):
                read, render, image, rss = run(binary, scene, args.threads, args.cpus,
                                               args.literal_old and name == "old")
                phases[name][0].append(read)
                phases[name][1].append(render)
                phases[name][2].append(rss)
                phases[name][3].append(read + render)
                hashes.add(image)
        old, new = phases["old"], phases["new"]
        median = statistics.median
        print(f"| {scene.split(':')[0].split('/')[-1]} | {median(old[0]):.3f} | {median(new[0]):.3f} | {median(old[1]):.4f} | "
              f"{median(new[1]):.4f} | {median(old[1]) / median(new[1]):.2f} | {median(old[3]) / median(new[3]):.2f} | "
              f"{median(old[2]) / spheres:.0f} | "
              f"{median(new[2]) / spheres:.0f} | {'yes' if len(hashes) == 1 else 'NO'} |", flush=True)


if __name__ == "__main__":
    main()
