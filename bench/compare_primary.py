#!/usr/bin/env python3
"""Primary rays side by side: the float kernel probe (raytrace_float_kernel_probe), our bench
driver and optionally a second build of the driver (an older one) run in turn (kernel, ours,
other, kernel, ...) on each scene, one process per run, and prints the median rate of each in
Mrays/s (rays / render seconds; the kernel only traces, ours and the other also shade and write
the pixels), ours ÷ kernel, ours ÷ other, and whether both drivers made the same image. Meant for
the primary-only crowds (no lights, MAX_BOUNCES 0) of bench/generate_scenes.py, e.g. at
--resolution 1920x1080.

usage: bench/compare_primary.py KERNEL_PROBE DRIVER SCENE.rt3... [--other DRIVER] [--runs N]
                                [--threads N]
"""
import argparse
import json
import os
import statistics
import subprocess


def rate(command):
    done = subprocess.run(command, check=True, capture_output=True, text=True)
    result = json.loads(done.stdout)
    return result["rays"] / result["render"] * 1e-6, result.get("hash")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kernel")
    parser.add_argument("ours")
    parser.add_argument("scenes", nargs="+")
    parser.add_argument("--other", default="", help="a second driver build, e.g. an older commit's")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=0, help="0: every processor")
    args = parser.parse_args()
    threads = ["--threads", str(args.threads)]
    programs = [("kernel", [args.kernel] + threads + ["--runs", "1"]), ("ours", [args.ours] + threads)]
    if args.other:
        programs.append(("other", [args.other] + threads))
    print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    head = "| scene | float kernel Mrays/s | ours Mrays/s |"
    rule = "|---|---:|---:|"
    if args.other:
        head += " other Mrays/s |"
        rule += "---:|"
    head += " ours / kernel |"
    rule += "---:|"
    if args.other:
        head += " ours / other | same image |"
        rule += "---:|:---:|"
    print(head)
    print(rule)
    for scene in args.scenes:
        rates = {name: [] for name, _ in programs}
        hashes = set()
        for _ in range(args.runs):
            for name, command in programs:
                value, image = rate(command + [scene])
                rates[name].append(value)
                if name != "kernel":
                    hashes.add(image)
        median = {name: statistics.median(values) for name, values in rates.items()}
        row = f"| {os.path.basename(scene)} | {median['kernel']:.1f} | {median['ours']:.1f} |"
        if args.other:
            row += f" {median['other']:.1f} |"
        row += f" {median['ours'] / median['kernel']:.2f} |"
        if args.other:
            row += f" {median['ours'] / median['other']:.2f} | {'yes' if len(hashes) == 1 else 'NO'} |"
        print(row, flush=True)
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
