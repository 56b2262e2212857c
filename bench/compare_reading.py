#!/usr/bin/env python3
"""Times reading scene files with two builds of raytrace_read_probe side by side: runs them in
turn (A, B, A, B, ...) on each file, alone and with the index, and prints the medians, their
ratio, the peak resident memory of each (bytes per sphere kept) and whether both read the same
scene (the probe's hash).

usage: bench/compare_reading.py OLD_PROBE NEW_PROBE SCENE.rt3... [--runs N] [--threads N]
"""
import argparse
import re
import statistics
import subprocess


def probe(binary, scene, index, threads):
    command = ["/usr/bin/time", "-f", "maxrss %M", binary, scene, "--threads", str(threads)]
    if index:
        command.insert(4, "--index")
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    found = re.search(r"([0-9.]+) s, ([0-9]+) spheres, hash (\w+)", done.stdout)
    rss = int(re.search(r"maxrss (\d+)", done.stderr).group(1)) * 1024
    return float(found.group(1)), int(found.group(2)), found.group(3), rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("scenes", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    print("| scene | phase | old median s | new median s | old / new | old peak B/sphere | new peak B/sphere | same scene |")
    print("|---|---|---|---|---|---|---|---|")
    for scene in args.scenes:
        for index in (False, True):
            times = {"old": [], "new": []}
            peaks = {"old": [], "new": []}
            hashes = set()
            spheres = 1
            for _ in range(args.runs):
                for name in ("old", "new"):
                    seconds, spheres, digest, rss = probe(getattr(args, name), scene, index, args.threads)
                    times[name].append(seconds)
                    peaks[name].append(rss)
                    hashes.add(digest)
            old, new = statistics.median(times["old"]), statistics.median(times["new"])
            print(f"| {scene.split('/')[-1]} | {'read+index' if index else 'read'} | {old:.3f} | {new:.3f} | "
                  f"{old / new:.2f} | {max(peaks['old']) / spheres:.0f} | {max(peaks['new']) / spheres:.0f} | "
                  f"{'yes' if len(hashes) == 1 else 'NO'} |", flush=True)


if __name__ == "__main__":
    main()
