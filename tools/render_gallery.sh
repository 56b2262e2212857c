#!/usr/bin/env bash
# Renders every scene of the README's gallery with the built program and writes docs/<scene>.png.
#
# usage: tools/render_gallery.sh [path/to/raytrace]     (default: build/raytrace)
#
# Build first (cmake -S . -B build && cmake --build build -j). Needs Python 3 for the PNG
# conversion. Each scene takes well under a second on a few cores.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/raytrace}
if [[ ! -x $program ]]; then
    echo "render_gallery.sh: no program at $program; build it first" >&2
    exit 1
fi

# The gallery, in the README's order.
scenes=(showcase shadows glass mirrors spotlights cylinders unbounded)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for scene in "${scenes[@]}"; do
    if [[ ! -f scenes/$scene.rt3 ]]; then
        echo "render_gallery.sh: scenes/$scene.rt3 is missing" >&2
        status=1
        continue
    fi
    "$program" "scenes/$scene.rt3" "$work/$scene.ppm"
    python3 tools/ppm_to_png.py "$work/$scene.ppm" "docs/$scene.png"
    echo "docs/$scene.png"
done
exit $status
