#!/usr/bin/env bash
# tools/slurm-render refuses what it cannot submit before it asks sbatch anything: each bad
# call ends with its message and status 1. Runs without a cluster.
# usage: slurm_render_test.sh RAYTRACE SOURCE_DIR
set -uo pipefail

raytrace=$1
script=$2/tools/slurm-render
work=$(mktemp -d "${TMPDIR:-/tmp}/raytrace-slurm-render.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
printf 'RESOLUTION: 2 2\nFIELD_OF_VIEW: 60\nBACKGROUND: 0 0 0\nNUM_LIGHTS: 0\nNUM_SPHERES: 0\n' >scene.rt3
printf '# no views yet\n\n  NUM_VIEWS: 0\n' >none.rtview
printf 'NUM_VIEWS 2\n' >bad.rtview
printf 'NUM_VIEWS: 1\nVIEW\nEYE: 0 0 0\nFORWARD: 0 0 -1\nUP: 0 1 0\nENDVIEW\n' >one.rtview
# A PATH with what the script needs and no sbatch.
mkdir bin
for tool in sed dirname basename; do ln -s "$(command -v "$tool")" "bin/$tool"; done

failures=0
passes=0
# expect MESSAGE-PART ARGUMENT...: status 1 and the part in standard error.
expect() {
    local part=$1 err status
    shift
    err=$("$@" 2>&1 >/dev/null)
    status=$?
    if [[ $status != 1 || $err != *"$part"* ]]; then
        echo "FAILED: $*: status $status, said: $err" >&2
        failures=$((failures + 1))
    else
        passes=$((passes + 1))
    fi
}
run=("$script" --raytrace "$raytrace")
expect "usage: " "$script"
expect "usage: " "${run[@]}" scene.rt3 one.rtview
expect "usage: " "${run[@]}" scene.rt3 one.rtview walk extra
expect "unknown option: --bogus" "${run[@]}" --bogus scene.rt3 one.rtview walk
expect "usage: " "${run[@]}" scene.rt3 one.rtview walk --tasks
expect "cannot read the scene file $work/missing.rt3" "${run[@]}" missing.rt3 one.rtview walk
expect "cannot read the view file $work/missing.rtview" "${run[@]}" scene.rt3 missing.rtview walk
expect "no folder for the frames: $work/nowhere" "${run[@]}" scene.rt3 one.rtview nowhere/walk
expect "no folder for the video: $work/nowhere" "${run[@]}" scene.rt3 one.rtview walk --video nowhere/v.mp4
expect "--tasks wants a whole number from 1 on: 0" "${run[@]}" scene.rt3 one.rtview walk --tasks 0
expect "--tasks wants a whole number from 1 on: 2x" "${run[@]}" scene.rt3 one.rtview walk --tasks=2x
expect "--format wants ppm, png or exr: gif" "${run[@]}" scene.rt3 one.rtview walk --format gif
expect "--framerate wants a number: fast" "${run[@]}" scene.rt3 one.rtview walk --framerate fast
expect "no raytrace program at $work/nothing" "$script" --raytrace nothing scene.rt3 one.rtview walk
expect "sbatch not found" env PATH="$work/bin" "$(command -v bash)" "${run[@]}" scene.rt3 one.rtview walk
expect "cannot read NUM_VIEWS in $work/bad.rtview" "${run[@]}" scene.rt3 bad.rtview walk
expect "$work/none.rtview holds no views" "${run[@]}" scene.rt3 none.rtview walk
# Nothing was written where the frames would go.
[[ -z $(ls -A | grep -v -e '^scene.rt3$' -e '\.rtview$' -e '^bin$') ]] || {
    echo "FAILED: files were left: $(ls -A)" >&2
    failures=$((failures + 1))
}
echo "$passes passed, $failures failed"
((failures == 0))
