#!/bin/sh
# Runs a job end to end on the simulated platform: the real havrel binary, started by the
# client simulator in a fresh slot, driving the VirtualBox stand-ins.
#
#   scripts/demo.sh [BUILD_DIR]                 the demonstration (`make demo` builds it first)
#   scripts/demo.sh [BUILD_DIR] --job JOBFILE [--guest FILE] [--trickle SECONDS]
#                   [--duration SECONDS] [--fault RULE]... [--restart] [--timeout SECONDS]
#                                               your own job description: scripts/try-job.sh,
#                                               whose --help explains the options
#
# The demonstration is a whole life of a job. Its description (scripts/demo/vbox_job.xml) asks
# for the floppy mailbox, a shared directory and a trickle trigger that the guest
# (scripts/demo/guest_script.txt) writes; the wrapper also sends a periodic trickle every
# 7 seconds of VM time. First run: once the guest's trickle is out, the client suspends the job
# for 5 seconds; after the next checkpoint (a VM snapshot) the client quits it, as a client
# does when it shuts down. Second run: havrel restores the snapshot and the job runs to its
# end. A live progress line shows while each run goes on; then the outcome is summed up:
# the lines of stderr.txt a volunteer should look at and a timeline from the client's view.
# The slot and its logs are kept for a look afterwards.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=build
job_file=
guest=$here/demo/guest_script.txt
trickle=
duration=
faults=
restart=false
timeout=${TRY_TIMEOUT:-120}
# A decimal number of seconds, or the usage error.
seconds() {
    if ! printf '%s\n' "$2" | grep -Eq '^[0-9]+([.][0-9]+)?$'; then
        echo "demo: $1 needs a number of seconds, not '$2'" >&2
        exit 2
    fi
}
while [ $# -gt 0 ]; do
    case $1 in
        --job|--guest|--trickle|--duration|--fault|--timeout)
            [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; }
            case $1 in
                --job) job_file=$2 ;;
                --guest) guest=$2 ;;
                --trickle) seconds "$1" "$2"; trickle=$2 ;;
                --duration) seconds "$1" "$2"; duration=$2 ;;
                --fault) faults="$faults$2
" ;;
                --timeout) seconds "$1" "$2"; timeout=$2 ;;
            esac
            shift 2 ;;
        --restart) restart=true; shift ;;
        -*) echo "demo: unknown option $1" >&2; exit 2 ;;
        *) build=$1; shift ;;
    esac
done
. "$here/build-programs.sh"
find_build_programs demo "$build"
if [ -n "$job_file" ] && [ ! -f "$job_file" ]; then
    echo "demo: no job description $job_file" >&2
    exit 2
fi
if [ ! -f "$guest" ]; then
    echo "demo: no guest script $guest" >&2
    exit 2
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/havrel-demo.XXXXXX")
slot=$demo/slot
mkdir "$slot" "$demo/vbox-home"
# The simulated disk image is a script of guest commands (sim/README.md).
cp "$guest" "$slot/vm_image.vdi"

# setting TAG VALUE: the job description gets <TAG>VALUE</TAG> at its end, where it wins over
# an earlier one (a setting given twice keeps the last value).
setting() {
    awk -v add="<$1>$2</$1>" '
        { line[NR] = $0 }
        /<\/vbox_job>/ { last = NR }
        END {
            for (i = 1; i <= NR; i++) {
                if (i == last) sub(/<\/vbox_job>/, add "</vbox_job>", line[i])
                print line[i]
            }
        }' "$slot/vbox_job.xml" > "$slot/vbox_job.xml.new"
    mv "$slot/vbox_job.xml.new" "$slot/vbox_job.xml"
}
# The last value of a tag in the job description, as havrel reads it ("" when absent).
setting_of() {
    sed -n "s:.*<$1>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</$1>.*:\1:p" "$slot/vbox_job.xml" |
        tail -n 1
}

if [ -n "$job_file" ]; then
    cp "$job_file" "$slot/vbox_job.xml"
    # Files the description copies into the shared directory come from beside it.
    job_dir=$(dirname "$job_file")
    sed -n 's:.*<copy_to_shared>[[:space:]]*\([^<]*[^<[:space:]]\)[[:space:]]*</copy_to_shared>.*:\1:p' \
        "$job_file" | while read -r name; do
        case $name in
            */*|..) echo "demo: not copying '$name' (a plain file name is expected)" ;;
            *) if [ -f "$job_dir/$name" ]; then cp "$job_dir/$name" "$slot/"; else
                   echo "demo: $name, listed in copy_to_shared, is not beside the job file"; fi ;;
        esac
    done
    # A job booted from its ISO image has that as its disk.
    if grep -q '<enable_isocontextualization' "$slot/vbox_job.xml"; then
        cp "$guest" "$slot/vm_isocontext.iso"
        : > "$slot/vm_cache.vdi"
    fi
    [ -z "$duration" ] || setting job_duration "$duration"
    if $restart; then
        # The first checkpoint of a run waits for a random stagger of up to 599 s of VM time.
        # The slot starts as if 600 s had been done in earlier runs, without a snapshot (a
        # checkpoint of no CPU time restores nothing), so the stagger has passed: the first
        # checkpoint comes after the minimum interval. The guest keeps its own running time.
        echo "600.000000 0.000000 0 0" > "$slot/vbox_checkpoint.txt"
        setting minimum_checkpoint_interval 2
        d=$(setting_of job_duration)
        if [ -n "$d" ] && awk -v d="$d" 'BEGIN { exit !(d + 0 > 0) }'; then
            if awk -v d="$d" 'BEGIN { exit !(d + 0 < 10) }'; then
                echo "try-job: with --restart the job needs a duration of 10 s or more (it has $d s;" \
                     "the first checkpoint comes some seconds in): give --duration" >&2
                rm -rf "$demo"
                exit 2
            fi
            setting job_duration "$(awk -v d="$d" 'BEGIN { print d + 600 }')"
        fi
    fi
    # The client's checkpoint period; with --restart the first checkpoint comes at once.
    if $restart; then checkpoint_period=3; else checkpoint_period=5; fi
    trickle_args=${trickle:+--trickle $trickle}
else
    cp "$here/demo/vbox_job.xml" "$here/demo/input.txt" "$slot/"
    echo "600.000000 0.000000 0 0" > "$slot/vbox_checkpoint.txt"
    checkpoint_period=5
    trickle_args="--trickle 7"
fi
# The simulated VirtualBox's faults and settings (sim/README.md, "Faults and settings").
[ -z "$faults" ] || printf '%s' "$faults" > "$demo/vbox-home/sim-faults"

# The stand-ins come first on PATH and keep their VirtualBox in the demonstration directory.
PATH=$sim_bin:$PATH
VBOX_USER_HOME=$demo/vbox-home
export PATH VBOX_USER_HOME

# run N [client_sim options...]: one run of the job; its transcript goes to $demo/runN.txt.
run() {
    number=$1
    shift
    set +e
    "$sim_bin/client_sim" --slot "$slot" --progress --transcript "$demo/run$number.txt" \
        --set result_name=demo_wu_0 --set slot=1 --set checkpoint_period=$checkpoint_period \
        "$@" -- "$havrel" $trickle_args
    status=$?
    set -e
    echo
    # A run stopped at its bound (status 4) was killed, so its VM runs on with nobody to
    # supervise it.
    if [ "$status" -eq 4 ]; then
        power_off_left_running "demo: run $number was stopped at its bound; powering off the VM " " it left running"
    fi
    return $status
}

sim_status=0
if [ -n "$job_file" ]; then
    if [ "$guest" = "$here/demo/guest_script.txt" ]; then
        whose="the demonstration's guest"
    else
        whose="the guest script $guest"
    fi
    if $restart; then
        echo "havrel: $job_file in $slot, run twice: a checkpoint, then a restore"
        echo "(on the simulated VirtualBox with $whose; the line below is the client's view)"
        echo "Run 1: once a checkpoint is taken, the client quits the job."
        echo
        run 1 --timeout "$timeout" \
            --at '0 await stderr Checkpoint completed.' \
            --at '+1 quit' || sim_status=$?
        echo "Run 2: the client starts the job again; havrel restores the snapshot."
        echo
        # No more checkpoints: this run shows the restore and the job's end.
        run 2 --timeout "$timeout" --set checkpoint_period=3600 || sim_status=$?
        runs="1 2"
    else
        echo "havrel: one run of $job_file in $slot"
        echo "(on the simulated VirtualBox with $whose; the line below is the client's view)"
        echo
        run 1 --timeout "$timeout" || sim_status=$?
        runs="1"
    fi
else
    echo "havrel demonstration: a job's whole life in $slot"
    echo "Run 1: the client suspends the job for 5 seconds, then quits it after a checkpoint."
    echo "(the line below is the client's view; the job starts 600 s along, see vbox_job.xml)"
    echo
    run 1 --timeout 120 \
        --at '0 await stderr sent trickle-up of variety result.xml' \
        --at '+2 suspend' \
        --at '+5 resume' \
        --at '+0 await stderr Checkpoint completed.' \
        --at '+2 quit' || sim_status=$?
    echo "Run 2: the client starts the job again; havrel restores the snapshot and finishes."
    echo
    run 2 --timeout 120 || sim_status=$?
    runs="1 2"
fi

last=$demo/run${runs##* }.txt
# "<time> exit code N" (or "signal N NAME") as the client saw the job end.
ending_of() { sed -n 's/^[0-9.]* exit //p' "$1" | tail -n 1; }
ending=$(ending_of "$last")

echo "== How the job ended"
for n in $runs; do
    e=$(ending_of "$demo/run$n.txt")
    case $e in
        "code "*) echo "Run $n exit status: ${e#code }" ;;
        *) echo "Run $n exit status: none (${e:-the job did not end})" ;;
    esac
done
for marker in zelto_finish_called zelto_temporary_exit; do
    if [ -e "$slot/$marker" ]; then echo "Marker file after the last run: $marker"; fi
done

echo
echo "== VBoxManage commands the wrapper ran (vbox_replay.txt; state polls are not recorded)"
if [ -f "$slot/vbox_replay.txt" ]; then
    awk '{ printf "%4d  %s\n", NR, $0 }' "$slot/vbox_replay.txt"
else
    echo "(none)"
fi

echo
echo "== Trickle-up messages sent to the project (as the client collected trickle_up.xml)"
for n in $runs; do
    sed -n "s/^\\([0-9.]*\\) trickle_up_file \\(.*\\)\$/run $n, \\1 s: \\2/p" "$demo/run$n.txt" \
        | sed 's/\\n/ /g'
done | grep . || echo "(none)"

echo
echo "== The guest (its log lines, as the wrapper copied them from the VM log)"
sed -n 's/^.*Guest Log: [0-9:.]* main  *//p' "$slot/stderr.txt"
echo "Files in the shared directory:" $(ls "$slot/shared" 2>/dev/null)
if [ -f "$slot/shared/from_host.txt" ]; then
    echo "What the guest found on the floppy (first lines):"
    head -n 3 "$slot/shared/from_host.txt" | sed 's/^/    /'
fi

echo
echo "== The lines of stderr.txt a volunteer should look at (docs/operations.md explains them)"
grep -E ': havrel \(|Detected: VirtualBox|Detected: Minimum|WARNING|ERROR|NOTE|Error in|Creating new snapshot|Checkpoint completed|Restore|Successfully started VM|VM state change|Powering off VM|: Ending: |Premature|called zelto_(finish|temporary_exit)|Can.t |can.t (parse|open) job|vbox_job.xml:|VirtualBox is missing' \
    "$slot/stderr.txt" | grep -v 'Guest Log:' | cut -c1-150 || echo "(none)"

echo
echo "== Timeline, as the client saw it (every 5 s, and at each event)"
for n in $runs; do
    printf '%s %s\n' "$n" "$demo/run$n.txt"
done | awk '
    function show(t, run, event) {
        printf "%8.1f  %3s  %8s  %8s  %s\n", t, run, fraction, cpu, event
        shown = t
    }
    function value(text, name,   start, rest) {
        start = index(text, "<" name ">")
        if (!start) return ""
        rest = substr(text, start + length(name) + 2)
        return substr(rest, 1, index(rest, "<") - 1) + 0
    }
    BEGIN {
        printf "%8s  %3s  %8s  %8s  %s\n", "time (s)", "run", "progress", "CPU (s)", "event"
        fraction = "-"; cpu = "-"; shown = -100; base = -1; checkpoint = 0
    }
    {
        run = $1; file = $2; offset = -1
        while ((getline line < file) > 0) {
            split(line, f, " ")
            t = f[1] + 0
            if (f[2] == "wall") {
                if (base < 0) base = f[3]
                offset = f[3] - base
                continue
            }
            if (offset < 0) continue
            at = t + offset
            if (f[2] == "start") {
                show(at, run, run == 1 ? "start" : "restart")
                # A restarted job first reports the CPU time of its last checkpoint again.
                restarted = 1
                continue
            }
            if (f[2] == "sent" && f[3] == "control_request") {
                ev = f[4]; gsub(/[<\/>]/, "", ev); show(at, run, ev); continue
            }
            if (f[2] == "exit") { show(at, run, "exit " f[3] " " f[4]); continue }
            if (f[2] == "seen" && f[3] == "app_status") {
                v = value(line, "fraction_done")
                if (v != "") fraction = sprintf("%.1f%%", v * 100)
                v = value(line, "current_cpu_time")
                if (v != "") cpu = sprintf("%.1f", v)
                v = value(line, "checkpoint_cpu_time")
                if (v != "" && restarted) { checkpoint = v; restarted = 0 }
                if (v != "" && v != checkpoint && v > 0) {
                    checkpoint = v; show(at, run, "checkpoint"); continue
                }
                if (at - shown >= 5) show(at, run, "")
            }
        }
        close(file)
    }'

echo
echo "== Where to look"
echo "Slot directory:        $slot"
echo "  stderr.txt           the wrapper's log (what a volunteer sees)"
echo "  vbox_trace.txt       every VBoxManage command with its output"
echo "  VBox.log             the VM's own log"
echo "  shared/              the directory shared with the guest"
echo "Client transcripts:    $demo/run*.txt (everything the client sent and saw, with times)"
echo "VirtualBox home:       $VBOX_USER_HOME (sim-argv.log: every VBoxManage argument vector)"
echo "Remove it all with:    rm -rf '$demo'"

if [ -n "$job_file" ]; then
    # A try ends well when havrel ended each run itself, whichever way, and a restart restored.
    for n in $runs; do
        case $(ending_of "$demo/run$n.txt") in
            "code "*) ;;
            *) echo "try-job: run $n did not end within $timeout seconds" >&2; exit 1 ;;
        esac
    done
    if $restart && ! grep -q 'Restore completed' "$slot/stderr.txt"; then
        echo "try-job: the second run restored no snapshot (see 'The lines of stderr.txt' above)" >&2
        exit 1
    fi
    exit 0
fi
first=$(ending_of "$demo/run1.txt")
if [ "$sim_status" -eq 0 ] && [ "$first" = "code 0" ] && [ "$ending" = "code 0" ] &&
    [ -e "$slot/zelto_finish_called" ] && grep -q 'Restore completed' "$slot/stderr.txt"; then
    exit 0
fi
echo "demo: the job did not live as expected (client simulator status $sim_status)" >&2
exit 1
