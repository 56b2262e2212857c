#!/usr/bin/env bash
# Re-renders every golden image listed in tests/golden/goldens.txt and OVERWRITES the committed
# files in tests/golden/. The golden test compares the program's output with these files byte
# for byte, so run this only when a change of the pictures is intended, and review what it
# reports before committing.
#
# usage: tools/regenerate_goldens.sh [path/to/raytrace]     (default: build/raytrace)
#
# Each image is rendered with --literal on one thread (the plain walks); the golden test checks
# that the fast walks and every thread count give the same bytes.
set -euo pipefail
# A program named on the command line is taken relative to where the script was started.
if [[ $# -gt 0 ]]; then program=$(realpath -m "$1"); fi
cd "$(dirname "$0")/.."
program=${program:-build/raytrace}
if [[ ! -x $program ]]; then
    echo "regenerate_goldens.sh: no program at $program; build it first" >&2
    exit 1
fi
program=$(realpath "$program")
manifest=tests/golden/goldens.txt

# Copies a scene with the first line that starts with "KEY:" replaced by "KEY: value"; the
# golden test prepares its copies the same way.
replace_line() {  # file key value
    if ! grep -q "^$2:" "$1"; then
        echo "regenerate_goldens.sh: $1 has no $2 line to replace" >&2
        return 1
    fi
    sed -i "0,/^$2:/s/^$2:.*/$2: $3/" "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "Regenerating the golden images in tests/golden/ with $program."
echo "This deliberately replaces the reference pictures that the golden test compares against."
changed=0 added=0 same=0 removed=0
while read -r name scene resolution max_bounces views; do
    [[ -z $name || $name == \#* ]] && continue
    dir=$work/$name
    mkdir -p "$dir/out"
    cp "$scene" "$dir/scene.rt3"
    [[ $resolution == - ]] || replace_line "$dir/scene.rt3" RESOLUTION "${resolution/x/ }"
    [[ $max_bounces == - ]] || replace_line "$dir/scene.rt3" MAX_BOUNCES "$max_bounces"
    if [[ $views == - ]]; then
        (cd "$dir/out" && "$program" --literal --threads=1 ../scene.rt3 "$name.ppm")
    else
        view_file=$(realpath "$views")
        (cd "$dir/out" && "$program" --literal --threads=1 ../scene.rt3 "$view_file" "$name")
    fi
    # Goldens of this entry that the new render no longer writes (a view file grew shorter).
    for old in tests/golden/"$name".ppm tests/golden/"$name".*.ppm; do
        [[ -e $old && ! -e $dir/out/$(basename "$old") ]] || continue
        rm "$old"
        echo "  removed    $old"
        removed=$((removed + 1))
    done
    for new in "$dir"/out/*.ppm; do
        target=tests/golden/$(basename "$new")
        if [[ ! -e $target ]]; then
            echo "  new        $target"
            added=$((added + 1))
        elif cmp -s "$new" "$target"; then
            same=$((same + 1))
            continue
        else
            echo "  CHANGED    $target ($(cmp -l "$new" "$target" | wc -l) bytes differ)"
            changed=$((changed + 1))
        fi
        cp "$new" "$target"
    done
done < "$manifest"
echo "Golden images: $changed changed, $added new, $removed removed, $same unchanged."
if ((changed + added + removed > 0)); then
    echo "Review the pictures (image viewers open PPM files) and commit tests/golden/ only if the change is intended."
fi
