#!/usr/bin/env python3
"""Times two builds of the program itself side by side, the whole process by the wall clock:
runs each given command line with the old binary and with the new one in turn (A, B, A, B, ...),
each writing its own files, and prints the medians, their ratio (old / new: above 1 is faster)
and whether both wrote the same bytes. In the arguments, OUT stands for an output base that
differs between the two binaries (out_a / out_b in the folder); every file a run writes whose
name starts with it is compared with the other binary's.

usage: bench/compare_runs.py OLD NEW [--runs N] [--folder DIR] -- ARGUMENT...

  bench/compare_runs.py /tmp/old/raytrace build/raytrace -- scenes/showcase.rt3 OUT.png
  bench/compare_runs.py OLD NEW --runs 7 -- scene.rt3 walk.rtview OUT --format png
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def outputs(folder, base):
    return sorted(name for name in os.listdir(folder) if name.startswith(base))


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--folder")
    options = parser.parse_args(sys.argv[1:split])
    arguments = sys.argv[split + 1:]
    folder = options.folder or tempfile.mkdtemp(prefix="compare_runs_")
    bases = {"old": "out_a", "new": "out_b"}
    times = {"old": [], "new": []}
    for _ in range(options.runs):
        for which in ("old", "new"):
            base = os.path.join(folder, bases[which])
            command = [getattr(options, which)] + [a.replace("OUT", base) for a in arguments]
            start = time.perf_counter()
            done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            times[which].append(time.perf_counter() - start)
            if done.returncode != 0:
                sys.exit("%s failed (%d): %s" % (" ".join(command), done.returncode, done.stderr.decode()))
    old_files = outputs(folder, bases["old"])
    new_files = outputs(folder, bases["new"])
    same = len(old_files) > 0 and len(old_files) == len(new_files)
    for a, b in zip(old_files, new_files):
        with open(os.path.join(folder, a), "rb") as fa, open(os.path.join(folder, b), "rb") as fb:
            same = same and fa.read() == fb.read()
    old, new = statistics.median(times["old"]), statistics.median(times["new"])
    print("%-60s old %.3f s  new %.3f s  old/new %.2f  %d files, %s" %
          (" ".join(arguments)[-60:], old, new, old / new, len(new_files), "same bytes" if same else "DIFFERENT"))
    for name in old_files + new_files:
        os.remove(os.path.join(folder, name))
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
