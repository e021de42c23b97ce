#!/bin/sh
# Tries a project author's job description on the simulated platform: the real havrel under
# the client and VirtualBox stand-ins, summed up as `make demo` does. `--help` says more.
set -eu
usage() {
    cat <<'TEXT'
Usage: scripts/try-job.sh [OPTIONS] JOBFILE [BUILD_DIR]

Runs the job description JOBFILE with the real havrel on the simulated VirtualBox and client
(build them first with `make demo` or `make build`; BUILD_DIR defaults to build), then sums the
run up: exit statuses, the VBoxManage commands havrel ran, the trickle-up messages, the guest's
log lines, the lines of stderr.txt a volunteer looks at (with the Ending: line), a timeline.
Files the description copies into the shared directory (<copy_to_shared>) are taken from the
job file's directory. The slot and its logs are kept for a look afterwards.

Options:
  --guest FILE        the guest: a script of guest commands that becomes the simulated disk
                      image (sim/README.md, "Guest scripts"): burn CPU, sleep, log, write the
                      trigger and progress files the job names, read the floppy, power off,
                      crash. Default: the demonstration's guest (scripts/demo/guest_script.txt).
  --trickle SECONDS   havrel's --trickle: a trickle-up every SECONDS of VM time (default: none)
  --duration SECONDS  the job's <job_duration> for this try, instead of the file's
  --fault RULE        a line for the simulated VirtualBox's sim-faults file (sim/README.md,
                      "Faults and settings"), e.g. 'fail startvm 1 locked', 'version 6.1.26r145957',
                      'driver-warning vendor'; repeatable, in order
  --restart           two runs, to see a checkpoint taken and restored: once the first run
                      has logged "Checkpoint completed.", the client quits it; the second run
                      restores the snapshot and goes on to the job's end (taking no more
                      checkpoints: its client asks for one an hour). The first checkpoint
                      of a run waits for a random stagger of up to 599 s of VM time, so the slot
                      starts as if 600 s had been done in earlier runs (a checkpoint file
                      without CPU time, so the first run restores nothing): the stagger has
                      passed. The client's checkpoint period is 3 s and
                      <minimum_checkpoint_interval> becomes 2 s, so the first checkpoint comes
                      a few seconds into the first run. A <job_duration> D (10 s or more, to
                      leave room for that) becomes 600 + D, so the guest still runs D seconds.
  --timeout SECONDS   bound on each run (default: TRY_TIMEOUT, else 120); a run that
                      outlives it is killed and its VM powered off
  -h, --help          this text

Exit status: 0 when havrel ended every run itself, whichever way (and with --restart, the
second run restored the snapshot); 1 when a run did not end within its bound; 2 for a usage
error. docs/job-description.md ("Trying a job description") shows examples.
TEXT
}
here=$(cd "$(dirname "$0")" && pwd)
job=""
build=""
# The options and their values go on to demo.sh as they are, in order; JOBFILE and BUILD_DIR
# are taken out. Each argument is shifted off the front once and, if it is passed on, put
# back at the end.
count=$#
pending=false
while [ "$count" -gt 0 ]; do
    arg=$1
    shift
    count=$((count - 1))
    if $pending; then
        set -- "$@" "$arg"
        pending=false
        continue
    fi
    case $arg in
        -h|--help) usage; exit 0 ;;
        --guest|--trickle|--duration|--fault|--timeout) set -- "$@" "$arg"; pending=true ;;
        --restart) set -- "$@" "$arg" ;;
        -*) echo "try-job: unknown option $arg (try-job.sh --help lists them)" >&2; exit 2 ;;
        *)
            if [ -z "$job" ]; then
                job=$arg
            elif [ -z "$build" ]; then
                build=$arg
            else
                echo "try-job: one JOBFILE and one BUILD_DIR at most (try-job.sh --help)" >&2
                exit 2
            fi ;;
    esac
done
if $pending; then
    echo "try-job: the last option needs a value (try-job.sh --help)" >&2
    exit 2
fi
if [ -z "$job" ]; then
    echo "usage: scripts/try-job.sh [OPTIONS] JOBFILE [BUILD_DIR]   (--help lists the options)" >&2
    exit 2
fi
exec "$here/demo.sh" "${build:-build}" --job "$job" "$@"
