#!/usr/bin/env python3
"""Writes the benchmark scenes into a folder: random sphere crowds of several sizes (at 800x600, or
as --resolution says), a mix with cylinders, a scene with an unbounded cylinder, the showcase at
1920x1080, a primary-ray-only variant of each (no lights, MAX_BOUNCES 0) and a 24-view
fly-through. Deterministic (fixed seeds).

usage: generate_scenes.py OUT_DIR [--sizes 10,1000,100000,1000000] [--resolution WxH]
"""
import argparse
import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def header(out, width, height, bounces, lights):
    out.write(f"RESOLUTION: {width} {height}\nFIELD_OF_VIEW: 60\nBACKGROUND: 0.1 0.12 0.2\n")
    out.write(f"MAX_BOUNCES: {bounces}\nNUM_LIGHTS: {len(lights)}\n")
    for position, direction, intensity in lights:
        out.write("LIGHT\n")
        out.write("POSITION: %g %g %g\n" % position)
        out.write("DIRECTION: %g %g %g\n" % direction)
        out.write("INTENSITY: %g %g %g\n" % intensity)
        out.write("EXPONENT: 1\nCUTOFF: 120\nENDLIGHT\n")


LIGHTS = [((-20, 30, 10), (0.6, -0.9, -1), (0.8, 0.8, 0.8)),
          ((25, 20, -5), (-0.8, -0.6, -0.8), (0.5, 0.45, 0.4))]


def material(out, rng, sphere):
    kind = rng.random()
    diffuse = (rng.random(), rng.random(), rng.random())
    out.write("DIFFUSE_COLOR: %.4f %.4f %.4f\n" % diffuse)
    out.write("DIFFUSE_COEFFICIENT: %.3f\n" % (0.4 + 0.5 * rng.random()))
    out.write("SPECULAR_COLOR: 1 1 1\n")
    mirror = kind < 0.2
    glass = 0.2 <= kind < 0.3
    out.write("SPECULAR_COEFFICIENT: %.3f\n" % (0.5 if mirror else 0.1 if glass else 0.0))
    out.write("SPECULAR_EXPONENT: %d\n" % rng.choice([8, 16, 32]))
    if glass or not sphere:
        out.write("TRANSMISSION_COLOR: %.3f %.3f %.3f\n" % (0.6 + 0.4 * rng.random(), 0.8, 0.9))
        out.write("TRANSMISSION_COEFFICIENT: %.3f\n" % (0.6 if glass else 0.0))
        out.write("REFRACTION_INDEX: 1.5\n")


def crowd(path, count, cylinders=0, unbounded=False, width=800, height=600, bounces=2, lights=LIGHTS):
    """count spheres (and cylinders) scattered through a box in front of the camera; the radius
    shrinks with the count so that the box is about equally full at every size."""
    rng = random.Random(count * 7 + cylinders * 13 + unbounded)
    radius = 1.2 * (1000.0 / max(count + cylinders, 1)) ** (1.0 / 3.0)
    with open(path, "w") as out:
        header(out, width, height, bounces, lights if lights else [])
        out.write(f"NUM_SPHERES: {count + 1}\n")
        # a floor: one huge sphere
        out.write("SPHERE\nCENTER: 0 -10030 -40\nRADIUS: 10000\n")
        out.write("DIFFUSE_COLOR: 0.6 0.6 0.55\nDIFFUSE_COEFFICIENT: 0.8\nSPECULAR_COLOR: 1 1 1\n")
        out.write("SPECULAR_COEFFICIENT: 0.1\nSPECULAR_EXPONENT: 8\nENDSPHERE\n")
        for _ in range(count):
            out.write("SPHERE\nCENTER: %.5f %.5f %.5f\n" % (rng.uniform(-22, 22), rng.uniform(-16, 16),
                                                             rng.uniform(-75, -30)))
            out.write("RADIUS: %.5f\n" % (radius * (0.5 + rng.random())))
            material(out, rng, True)
            out.write("ENDSPHERE\n")
        total = cylinders + (1 if unbounded else 0)
        if total:
            out.write(f"NUM_CYLINDERS: {total}\n")
            for j in range(total):
                out.write("CYLINDER\nAXIS: %s\nCAPS: %s\n" % (rng.choice("XYZ"), rng.choice("YN")))
                if unbounded and j == total - 1:
                    out.write("BASE_CENTER: 3 0 -45\nRADIUS: 1.5\nLENGTH: -1\n")
                else:
                    out.write("BASE_CENTER: %.5f %.5f %.5f\n" % (rng.uniform(-22, 22), rng.uniform(-16, 16),
                                                                  rng.uniform(-75, -30)))
                    out.write("RADIUS: %.5f\nLENGTH: %.5f\n" % (radius * 0.5, radius * 3 * rng.random()))
                material(out, rng, False)
                out.write("ENDCYLINDER\n")


def showcase(path, primary_only):
    with open(os.path.join(HERE, "..", "scenes", "showcase.rt3")) as source:
        text = source.read()
    lines = []
    skip = 0
    for line in text.splitlines(True):
        if line.startswith("RESOLUTION:"):
            line = "RESOLUTION: 1920 1080\n"
        if primary_only:
            if line.startswith("MAX_BOUNCES:"):
                line = "MAX_BOUNCES: 0\n"
            elif line.startswith("NUM_LIGHTS:"):
                line = "NUM_LIGHTS: 0\n"
                skip = 1
            elif skip and line.startswith("NUM_SPHERES:"):
                skip = 0
            elif skip:
                continue
        lines.append(line)
    with open(path, "w") as out:
        out.write("".join(lines))


def views(path, count=24):
    with open(path, "w") as out:
        out.write(f"NUM_VIEWS: {count}\n")
        for i in range(count):
            angle = 2 * math.pi * i / count
            eye = (60 * math.sin(angle), 8, -52 + 60 * math.cos(angle))
            forward = (-eye[0], -eye[1], -52 - eye[2])
            out.write("VIEW\nEYE: %.4f %.4f %.4f\nFORWARD: %.4f %.4f %.4f\nUP: 0 1 0\nENDVIEW\n" % (eye + forward))


def main():
    parser = argparse.ArgumentParser(
        description="Writes the benchmark scenes into OUT_DIR (deterministic: fixed seeds).")
    parser.add_argument("folder", metavar="OUT_DIR")
    parser.add_argument("--sizes", default="10,1000,100000,1000000",
                        help="sphere counts of the crowds, comma-separated (default: %(default)s)")
    parser.add_argument("--resolution", default="800x600",
                        help="image size of the sphere crowds, WIDTHxHEIGHT (default: %(default)s)")
    args = parser.parse_args()
    try:
        sizes = [int(s) for s in args.sizes.split(",")]
    except ValueError:
        parser.error("--sizes takes whole numbers separated by commas: " + args.sizes)
    try:
        width, height = (int(n) for n in args.resolution.split("x"))
    except ValueError:
        parser.error("--resolution takes WIDTHxHEIGHT, e.g. 1920x1080: " + args.resolution)
    folder = args.folder
    os.makedirs(folder, exist_ok=True)
    for primary in (False, True):
        suffix = "-primary" if primary else ""
        bounces = 0 if primary else 2
        lights = [] if primary else LIGHTS
        showcase(os.path.join(folder, f"showcase{suffix}.rt3"), primary)
        for n in sizes:
            crowd(os.path.join(folder, f"spheres-{n}{suffix}.rt3"), n, width=width, height=height, bounces=bounces,
                  lights=lights)
        crowd(os.path.join(folder, f"mix-cylinders{suffix}.rt3"), 8000, cylinders=2000, bounces=bounces,
              lights=lights)
        crowd(os.path.join(folder, f"unbounded{suffix}.rt3"), 3000, cylinders=200, unbounded=True,
              bounces=bounces, lights=lights)
        crowd(os.path.join(folder, f"flythrough{suffix}.rt3"), 10000, width=480, height=270, bounces=bounces,
              lights=lights)
    views(os.path.join(folder, "flythrough.rtview"))


if __name__ == "__main__":
    main()
