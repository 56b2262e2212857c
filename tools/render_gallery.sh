#!/usr/bin/env bash
# Renders every scene of the README's gallery with the built program and writes docs/<scene>.png.
#
# usage: tools/render_gallery.sh [path/to/raytrace]     (default: build/raytrace)
#
# Build first (cmake -S . -B build && cmake --build build -j). The program writes the PNG files
# itself; each scene takes well under a second on a few cores.
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/raytrace}
if [[ ! -x $program ]]; then
    echo "render_gallery.sh: no program at $program; build it first" >&2
    exit 1
fi

# The gallery, in the README's order.
scenes=(showcase shadows glass mirrors spotlights cylinders unbounded)

status=0
for scene in "${scenes[@]}"; do
    if [[ ! -f scenes/$scene.rt3 ]]; then
        echo "render_gallery.sh: scenes/$scene.rt3 is missing" >&2
        status=1
        continue
    fi
    # A failed render leaves the committed picture as it was.
    if "$program" "scenes/$scene.rt3" "docs/$scene.png"; then
        echo "docs/$scene.png"
    else
        status=1
    fi
done
exit $status
