#!/usr/bin/env bash
# tools/slurm-render on a real Slurm cluster of one node that this test starts itself, in a
# folder of its own (configuration, munge key, spool, state, logs) with ports nobody uses, so
# that several runs on one machine never meet:
#   1. 24 views in 4 array tasks, then the video job: every frame is byte for byte the frame of
#      a run on one machine, and the video has every frame;
#   2. a task stopped by Slurm in the middle of its frames (requeued and held, as a preemption
#      does: SIGTERM) leaves only complete frames; released, it renders just the missing ones
#      and the set is again complete and identical;
#   3. an array whose tasks fail logs the program's message and has its video job cancelled;
#   4. on every exit, a failure included, it cancels what is left, stops the daemons it started
#      by their process ids, and removes its folder.
# usage: slurm_test.sh RAYTRACE SOURCE_DIR
# Exits 77 (reported as skipped) when it cannot run here: not root, or Slurm, munge or ffmpeg
# missing.
set -euo pipefail

raytrace=$1
source_dir=$2
skip() {
    echo "SKIPPED: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
note() { echo "[$(date +%T)] $*"; }

[[ $(id -u) == 0 ]] || skip "slurmd must run as root to start jobs"
for command in slurmctld slurmd munged sbatch squeue scontrol scancel sinfo ffmpeg ffprobe python3; do
    command -v "$command" >/dev/null ||
        skip "$command not found (Debian: apt-get install slurmctld slurmd slurm-client munge ffmpeg)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/raytrace-slurm.XXXXXX")
# munged refuses a socket in a folder that others cannot enter.
chmod 755 "$work"
daemon_pids=()  # in the order started
cleanup() {
    local status=$? pid left
    set +e
    trap - EXIT INT TERM HUP
    if ((${#daemon_pids[@]} >= 2)); then
        # Stopping slurmd would leave running jobs behind: cancel them and wait for an empty
        # queue first.
        scancel --quiet --user="$(id -un)" 2>/dev/null
        for _ in $(seq 100); do
            [[ -z $(squeue -h -r -o %i 2>/dev/null) ]] && break
            sleep 0.2
        done
    fi
    for ((i = ${#daemon_pids[@]} - 1; i >= 0; --i)); do
        pid=${daemon_pids[i]}
        kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "daemon $pid did not stop on SIGTERM: killed" >&2
            kill -KILL "$pid" 2>/dev/null
            ((status != 0)) || status=1
        fi
        wait "$pid" 2>/dev/null
    done
    # Nothing of this cluster may outlive the test: job steps and renders carry its
    # configuration in their environment, and their command lines name this folder.
    ours() {
        local proc state words word
        for proc in /proc/[0-9]*; do
            [[ ${proc#/proc/} == "$$" || ${proc#/proc/} == "$BASHPID" ]] && continue
            # The state follows the command name in parentheses, which may hold blanks.
            state=
            { read -r state <"$proc/stat"; } 2>/dev/null
            state=${state##*) }
            [[ -n $state && ${state:0:1} != Z ]] || continue
            words=()
            { mapfile -d '' -t words <"$proc/environ"; } 2>/dev/null
            { mapfile -d '' -t -O "${#words[@]}" words <"$proc/cmdline"; } 2>/dev/null
            for word in "${words[@]}"; do
                if [[ $word == "SLURM_CONF=$work/slurm.conf" || $word == *"$work"* ]]; then
                    echo "${proc#/proc/}"
                    break
                fi
            done
        done
    }
    for _ in $(seq 50); do
        mapfile -t left < <(ours)
        ((${#left[@]} == 0)) && break
        sleep 0.1
    done
    if ((${#left[@]} > 0)); then
        echo "processes left running, killed: ${left[*]}" >&2
        kill -KILL "${left[@]}" 2>/dev/null
        ((status != 0)) || status=1
    fi
    if ((status != 0)) && [[ -d $work/log ]]; then
        for log in "$work"/log/*; do
            echo "--- $log" >&2
            tail -n 30 "$log" >&2
        done
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -p "$work"/{munge,state,spool,log,jobs}
chmod 755 "$work/munge"

# munge: a key of its own, and a socket that only this cluster's commands use.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
    --pid-file="$work/munge/munged.pid" --log-file="$work/log/munged.log" \
    --seed-file="$work/munge/seed" </dev/null >>"$work/log/munged.log" 2>&1 &
daemon_pids+=($!)
for _ in $(seq 100); do
    [[ -S $work/munge/socket ]] && break
    kill -0 "${daemon_pids[0]}" 2>/dev/null || fail "munged did not start"
    sleep 0.05
done
[[ -S $work/munge/socket ]] || fail "munged made no socket"

# Two ports that are free now; slurmctld listens on every address.
read -r controller_port node_port < <(python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("", 0))
print(*(s.getsockname()[1] for s in sockets))')
node=rt$(basename "$work" | tr -dc 'a-zA-Z0-9' | tail -c 8)
cpus=$(nproc)
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=$node
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=5
# Only jobs that ask for it may be requeued, as on many clusters.
JobRequeue=0
SchedulerType=sched/builtin
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=render Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" </dev/null >>"$work/log/slurmctld.out" 2>&1 &
daemon_pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" </dev/null >>"$work/log/slurmd.out" 2>&1 &
daemon_pids+=($!)
ready=
for _ in $(seq 200); do
    if scontrol ping 2>/dev/null | grep -q 'is UP' &&
        [[ $(sinfo -h -n "$node" -o %T 2>/dev/null) == idle ]]; then
        ready=yes
        break
    fi
    for pid in "${daemon_pids[@]}"; do kill -0 "$pid" 2>/dev/null || fail "a daemon ended at start-up"; done
    sleep 0.1
done
[[ -n $ready ]] || fail "the cluster did not come up"
note "cluster $node up: controller port $controller_port, node port $node_port, $cpus CPUs"

# The bundled showcase and its 24-view orbit, small enough to take seconds.
sed 's/^RESOLUTION:.*/RESOLUTION: 480 360/' "$source_dir/scenes/showcase.rt3" >"$work/jobs/scene.rt3"
cp "$source_dir/scenes/showcase.rtview" "$work/jobs/orbit.rtview"
mkdir "$work/reference"
"$raytrace" "$work/jobs/scene.rt3" "$work/jobs/orbit.rtview" "$work/reference/walk"
"$raytrace" --format png "$work/jobs/scene.rt3" "$work/jobs/orbit.rtview" "$work/reference/walk"
# The names of the 24 frames with the given extension.
frame_names() {
    for ((i = 0; i < 24; ++i)); do printf 'walk.%02d.%s\n' "$i" "$1"; done
}

# Waits until nothing of the cluster's is queued or running.
wait_for_empty_queue() {
    for _ in $(seq 600); do
        [[ -z $(squeue -h -r -o %i) ]] && return 0
        sleep 0.1
    done
    fail "jobs still queued after a minute: $(squeue -h -r -o '%i %T %R' | tr '\n' ';')"
}
# Every job record of the given ids ended with COMPLETED and exit code 0.
expect_completed() {
    local record
    for id in "$@"; do
        record=$(scontrol -o show job "$id")
        while IFS= read -r line; do
            [[ $line == *" JobState=COMPLETED "* && $line == *" ExitCode=0:0 "* ]] ||
                fail "job $id did not complete: $line"
        done <<<"$record"
    done
}
# The folder holds exactly the 24 frames of the extension (and the extra names given), each
# the reference's.
expect_full_set() {
    local folder=$1 extension=$2 name frames expected
    shift 2
    mapfile -t frames < <(frame_names "$extension")
    expected=$(printf '%s\n' "${frames[@]}" "$@" | sort)
    [[ $(ls -A "$folder" | sort) == "$expected" ]] ||
        fail "$folder holds: $(ls -A "$folder" | tr '\n' ' ')"
    for name in "${frames[@]}"; do
        cmp -s "$folder/$name" "$work/reference/$name" || fail "$folder/$name differs from the one-machine frame"
    done
}
# Runs the script from the jobs folder; sets array_id, and video_id when it made a video job.
submit() {
    local output
    output=$(cd "$work/jobs" && "$source_dir/tools/slurm-render" "$@") || fail "slurm-render failed: $output"
    echo "$output"
    array_id=$(sed -n 's/^Submitted render array \([0-9]*\):.*/\1/p' <<<"$output")
    video_id=$(sed -n 's/^Submitted video job \([0-9]*\),.*/\1/p' <<<"$output")
    [[ -n $array_id ]] || fail "no array job id in: $output"
}

# 1. The whole path in 4 tasks and a video. The frames' folder has a name that would run
# commands, split words or act as a pattern if the script ever let a shell or ffmpeg read it.
folder="$work/frames 1 \$(touch injected) \`touch injected\` 'q\" %d;"
mkdir "$folder"
submit "$work/jobs/scene.rt3" "$work/jobs/orbit.rtview" "$folder/walk" --tasks 4 \
    --video "$folder/walk.mp4" --framerate 12 --raytrace "$raytrace" \
    -- --cpus-per-task=1 --output="$work/log/task-%A_%a.out"
array=$array_id
video=$video_id
[[ -n $video ]] || fail "no video job id"
wait_for_empty_queue
expect_completed "$array" "$video"
[[ $(scontrol -o show job "$array" | wc -l) == 4 ]] || fail "the array did not have 4 tasks"
expect_full_set "$folder" ppm walk.mp4
[[ -z $(find "$work" -name injected) ]] || fail "a path was run as a command"
read -r codec pixels count < <(ffprobe -v error -select_streams v:0 -count_frames \
    -show_entries stream=codec_name,pix_fmt,nb_read_frames -of csv=p=0 "$folder/walk.mp4" | tr ',' ' ')
[[ "$codec $pixels $count" == "h264 yuv420p 24" ]] || fail "the video is $codec $pixels with $count frames"
note "24 frames in 4 tasks identical to one machine's, and their video"

# 2. Preemption, with PNG frames: task 1 renders views 1, 5, ..., 21. Once its first frame is there, Slurm
# requeues it and holds it (SIGTERM, as a preemption does); what it leaves are complete frames
# only. Released, it renders just the frames still missing.
folder2="$work/frames 2"
mkdir "$folder2"
submit "$work/jobs/scene.rt3" "$work/jobs/orbit.rtview" "$folder2/walk" --tasks 4 --format png \
    --raytrace "$raytrace" -- --cpus-per-task=1 --output="$work/log/task-%A_%a.out"
array2=$array_id
shard_one=()
for ((i = 1; i < 24; i += 4)); do shard_one+=("$folder2/walk.$(printf %02d "$i").png"); done
stopped=
for _ in $(seq 600); do
    if [[ -e ${shard_one[0]} ]]; then
        scontrol requeuehold "${array2}_1"
        stopped=yes
        break
    fi
    sleep 0.02
done
[[ -n $stopped ]] || fail "task 1 wrote no frame within a minute"
for _ in $(seq 300); do
    [[ $(squeue -h -r -j "${array2}_1" -o %T) == PENDING ]] && break
    sleep 0.1
done
[[ $(squeue -h -r -j "${array2}_1" -o %T) == PENDING ]] || fail "task 1 was not requeued"
# The other tasks may still be rendering: wait until only the held task is left.
for _ in $(seq 600); do
    [[ $(squeue -h -r -o %i | wc -l) == 1 ]] && break
    sleep 0.1
done
done_before=()
for name in "${shard_one[@]}"; do [[ -e $name ]] && done_before+=("$name"); done
((${#done_before[@]} < ${#shard_one[@]})) ||
    fail "task 1 finished all its frames before it was stopped: the frames are too quick for this test"
for name in "$folder2"/* "$folder2"/.[!.]*; do
    [[ -e $name ]] || continue
    base=${name##*/}
    [[ -f $work/reference/$base ]] || fail "a file other than a frame was left behind: $base"
    cmp -s "$name" "$work/reference/$base" || fail "$base is not a complete frame after the stop"
done
before=$(stat -c '%n %i %Y.%y' "${done_before[@]}")
note "task 1 stopped after ${#done_before[@]} of its ${#shard_one[@]} frames; every frame left is complete"
# A requeued job waits for its old credential to expire (two minutes) before it may start
# again; this cluster lets it start at once.
scontrol release "${array2}_1"
scontrol update JobId="${array2}_1" StartTime=now
wait_for_empty_queue
expect_completed "$array2"
[[ $(scontrol -o show job "${array2}_1") == *" Requeue=1 Restarts=1 "* ]] || fail "task 1 did not run twice"
expect_full_set "$folder2" png
[[ $(stat -c '%n %i %Y.%y' "${done_before[@]}") == "$before" ]] ||
    fail "the requeued task rendered frames that were already there"
note "requeued, it rendered only the missing frames: the set is complete and identical"

# 3. A failing array: the scene ends early, so every task fails with the program's message,
# and the video job is cancelled instead of being made of whatever is there.
folder3="$work/frames 3"
mkdir "$folder3"
head -n 20 "$work/jobs/scene.rt3" >"$work/jobs/broken.rt3"
submit "$work/jobs/broken.rt3" "$work/jobs/orbit.rtview" "$folder3/walk" --tasks 2 \
    --video "$folder3/walk.mp4" --raytrace "$raytrace" -- --output="$work/log/task-%A_%a.out"
wait_for_empty_queue
while IFS= read -r line; do
    [[ $line == *" JobState=FAILED "* && $line == *" ExitCode=1:0 "* ]] || fail "a task did not fail: $line"
done < <(scontrol -o show job "$array_id")
[[ $(scontrol -o show job "$video_id") == *" JobState=CANCELLED Reason=DependencyNeverSatisfied "* ]] ||
    fail "the video job was not cancelled: $(scontrol -o show job "$video_id")"
[[ -z $(ls -A "$folder3") ]] || fail "a failed array left files: $(ls -A "$folder3")"
message=$("$raytrace" "$work/jobs/broken.rt3" "$work/jobs/orbit.rtview" "$work/broken" 2>&1) &&
    fail "the broken scene renders on one machine"
for task in 0 1; do
    [[ $(<"$work/log/task-${array_id}_$task.out") == "$message" ]] ||
        fail "task $task logged: $(<"$work/log/task-${array_id}_$task.out"), not: $message"
done
note "a failing array fails its tasks with the program's message and cancels the video job"

