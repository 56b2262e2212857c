#!/usr/bin/env python3
"""Writes a view file (.rtview) for a fly-through: an orbit around a point, or a straight path
between two cameras.

usage:
  flythrough.py orbit --center X Y Z --radius R [--height H] --frames N
                      [--start DEGREES] [--degrees DEGREES] [--up X Y Z] [-o FILE]
  flythrough.py line  --from-eye X Y Z --to-eye X Y Z --frames N
                      (--look-at X Y Z | --from-forward X Y Z --to-forward X Y Z)
                      [--up X Y Z] [-o FILE]

orbit: the eye circles the centre at the given radius, --height above it (along y), and every
view looks at the centre. The first view is on the +z side of the centre (--start turns it
anticlockwise seen from above); the views are --degrees / N apart (360 by default), so a full
circle does not repeat its first view and loops seamlessly.

line: the eye moves in equal steps from --from-eye to --to-eye; the first and last views are
exactly the two cameras. The views look at one fixed point (--look-at) or turn evenly from
--from-forward to --to-forward.

The view file goes to standard output, or to FILE with -o. Then, for N views:
  raytrace --format png scene.rt3 path.rtview out   # writes out.0.png ... (index padded to
                                                    # the width of N - 1: two digits for 11
                                                    # to 100 views)
  ffmpeg -framerate 24 -i out.%02d.png -pix_fmt yuv420p out.mp4
"""
import argparse
import math
import sys


def number(value):
    """Six decimals at most, without trailing zeros or a negative zero."""
    text = f"{value:.6f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def vector(values):
    return " ".join(number(v) for v in values)


def subtract(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def length(v):
    return math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])


def lerp(a, b, t):
    return [a[k] + (b[k] - a[k]) * t for k in range(3)]


def check_camera(index, forward, up):
    # A zero forward, or one along up, leaves the renderer with no camera frame: it would warn
    # and draw a single colour. Refuse such a path here instead.
    if length(forward) < 1e-9:
        raise ValueError(f"view {index}: the eye is at the point it looks at")
    if length(cross(forward, up)) < 1e-9 * length(forward) * length(up):
        raise ValueError(f"view {index}: the view direction is parallel to --up")


def orbit_views(center, radius, height, frames, start, degrees, up):
    views = []
    for i in range(frames):
        angle = math.radians(start + degrees * i / frames)
        eye = [center[0] + radius * math.sin(angle), center[1] + height,
               center[2] + radius * math.cos(angle)]
        views.append((eye, subtract(center, eye), up))
    return views


def line_views(from_eye, to_eye, frames, look_at, from_forward, to_forward, up):
    views = []
    for i in range(frames):
        t = i / (frames - 1) if frames > 1 else 0.0
        eye = lerp(from_eye, to_eye, t)
        if i == frames - 1 and frames > 1:
            eye = list(to_eye)  # exactly the last camera, whatever the rounding of t
        if look_at is not None:
            forward = subtract(look_at, eye)
        else:
            forward = lerp(from_forward, to_forward, t)
        views.append((eye, forward, up))
    return views


def view_file(views):
    lines = [f"NUM_VIEWS: {len(views)}"]
    for index, (eye, forward, up) in enumerate(views):
        check_camera(index, forward, up)
        lines += ["VIEW", f"EYE: {vector(eye)}", f"FORWARD: {vector(forward)}",
                  f"UP: {vector(up)}", "ENDVIEW"]
    return "\n".join(lines) + "\n"


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog="flythrough.py", description="Writes a view file for a fly-through.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="then:\n  raytrace --format png scene.rt3 path.rtview out\n"
               "  ffmpeg -framerate 24 -i out.%02d.png -pix_fmt yuv420p out.mp4",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    xyz = dict(nargs=3, type=float, metavar=("X", "Y", "Z"))

    orbit = commands.add_parser("orbit", help="circle around a point, looking at it")
    orbit.add_argument("--center", required=True, **xyz)
    orbit.add_argument("--radius", required=True, type=float)
    orbit.add_argument("--height", type=float, default=0.0, help="eye height above the centre")
    orbit.add_argument("--start", type=float, default=0.0, help="angle of the first view, degrees")
    orbit.add_argument("--degrees", type=float, default=360.0, help="angle covered, degrees")

    line = commands.add_parser("line", help="a straight path between two cameras")
    line.add_argument("--from-eye", required=True, **xyz)
    line.add_argument("--to-eye", required=True, **xyz)
    line.add_argument("--look-at", **xyz)
    line.add_argument("--from-forward", **xyz)
    line.add_argument("--to-forward", **xyz)

    for command in (orbit, line):
        command.add_argument("--frames", required=True, type=int, help="number of views")
        command.add_argument("--up", default=[0.0, 1.0, 0.0], **xyz)
        command.add_argument("-o", "--output", help="write the view file here (default: stdout)")

    options = parser.parse_args(arguments)
    if options.frames < 1:
        parser.error("--frames must be at least 1")
    if options.command == "line":
        has_from = options.from_forward is not None
        has_to = options.to_forward is not None
        if (options.look_at is not None) == (has_from or has_to) or has_from != has_to:
            parser.error("line needs --look-at, or both --from-forward and --to-forward")
    elif options.radius <= 0:
        parser.error("--radius must be positive")
    return options


def main(arguments):
    options = parse(arguments)
    if options.command == "orbit":
        views = orbit_views(options.center, options.radius, options.height, options.frames,
                            options.start, options.degrees, options.up)
    else:
        views = line_views(options.from_eye, options.to_eye, options.frames, options.look_at,
                           options.from_forward, options.to_forward, options.up)
    try:
        text = view_file(views)
    except ValueError as problem:
        sys.stderr.write(f"flythrough.py: {problem}\n")
        return 1
    if options.output:
        try:
            with open(options.output, "w") as stream:
                stream.write(text)
        except OSError as problem:
            sys.stderr.write(f"flythrough.py: cannot write {options.output}: {problem.strerror}\n")
            return 1
        width = len(str(len(views) - 1))
        sys.stderr.write(f"{len(views)} views: raytrace names the frames <base>.%0{width}d.ppm"
                         " (.png with --format png)\n")
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
