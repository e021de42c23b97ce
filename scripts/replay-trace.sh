#!/bin/sh
# Replays a volunteer's run: the real havrel in a fresh slot under the client stand-in, on a
# VirtualBox stand-in that answers each command with what the volunteer's VirtualBox answered,
# as the slot's vbox_trace.txt recorded it (docs/operations.md, "Reproducing a volunteer's
# failure"). Then it shows havrel's commands beside the recorded ones (and where they part),
# the log lines to look at, and the Ending: line of each run, next to the volunteer's own.
#
#   scripts/replay-trace.sh [OPTIONS] TRACE [BUILD_DIR]    (REPLAY_TIMEOUT=seconds per run; 120)
#
#   --job FILE        the job's vbox_job.xml (else a plain one made from the trace's commands)
#   --init-data FILE  the volunteer's init_data.xml: the fields that shape havrel's commands
#                     (result and slot, CPUs, preferences) are taken from it
#   --stderr FILE     the volunteer's stderr.txt, for their Ending: lines
#   --guest FILE      the guest script for the simulated disk (else the demonstration's)
#
# A slot keeps the trace of every run of its job; havrel is run once for each (in the same
# slot, as the client starts the job again) until one finishes the job. Build first with
# `make demo` (or `make build`).
set -eu

usage() {
    echo "usage: scripts/replay-trace.sh [--job FILE] [--init-data FILE] [--stderr FILE] [--guest FILE] TRACE [BUILD_DIR]" >&2
    exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
job_file= init_file= stderr_file= guest_file=$here/demo/guest_script.txt trace= build=
while [ $# -gt 0 ]; do
    case $1 in
        --job|--init-data|--stderr|--guest)
            [ $# -ge 2 ] || usage
            [ -f "$2" ] || { echo "replay-trace: no file $2" >&2; exit 2; }
            case $1 in
                --job) job_file=$2 ;; --init-data) init_file=$2 ;;
                --stderr) stderr_file=$2 ;; --guest) guest_file=$2 ;;
            esac
            shift 2 ;;
        -*) usage ;;
        *) if [ -z "$trace" ]; then trace=$1; elif [ -z "$build" ]; then build=$1; else usage; fi
           shift ;;
    esac
done
[ -n "$trace" ] || usage
[ -f "$trace" ] || { echo "replay-trace: no trace $trace" >&2; exit 2; }
. "$here/build-programs.sh"
find_build_programs replay-trace "${build:-build}"

work=$(mktemp -d "${TMPDIR:-/tmp}/havrel-replay.XXXXXX")
slot=$work/slot
home=$work/vbox-home
mkdir "$slot" "$home"
# A copy: havrel writes a vbox_trace.txt of its own, and the volunteer's must stay as it came.
cp "$trace" "$work/volunteer_trace.txt"
trace=$work/volunteer_trace.txt

# The commands of the trace, one per line, for what is derived from them below.
commands=$work/volunteer_commands.txt
sed -n 's/^Command: VBoxManage -q //p' "$trace" > "$commands"
# The first value of an option in the trace's commands, when it is one plain word.
option_value() {
    sed -n "s/.* $1 \"\\{0,1\\}\\([A-Za-z0-9_.-]*\\)\"\\{0,1\\}\\( .*\\)\\{0,1\\}\$/\\1/p" "$commands" | head -n 1
}

cp "$guest_file" "$slot/vm_image.vdi"
if [ -n "$job_file" ]; then
    cp "$job_file" "$slot/vbox_job.xml"
else
    {
        echo "<vbox_job>"
        os=$(option_value --ostype)
        memory=$(option_value --memory)
        [ -z "$os" ] || echo "  <os_name>$os</os_name>"
        case $memory in ''|*[!0-9]*) ;; *) echo "  <memory_size_mb>$memory</memory_size_mb>" ;; esac
        if grep -q -- '--name "Floppy Controller"' "$commands"; then echo "  <enable_floppyio/>"; fi
        if grep -q '^sharedfolder add ' "$commands"; then echo "  <enable_shared_directory/>"; fi
        echo "</vbox_job>"
    } > "$slot/vbox_job.xml"
fi

# The client's init data: the volunteer's fields that reach VirtualBox, else those the trace
# shows (the CPU count). Values go to client_sim as arguments, never through a shell.
set --
field() {
    sed -n "s:^[[:space:]]*<$1>\\([^<]*\\)</$1>.*:\\1:p" "$init_file" | head -n 1 |
        sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&apos;/'"'"'/g; s/&amp;/\&/g'
}
if [ -n "$init_file" ]; then
    for name in result_name wu_name slot ncpus checkpoint_period vbox_window vm_extensions_disabled \
                cpu_usage_limit max_bytes_sec_down max_bytes_sec_up daily_xfer_limit_mb p_features; do
        value=$(field "$name")
        [ -z "$value" ] || set -- "$@" --set "$name=$value"
    done
else
    cpus=$(option_value --cpus)
    case $cpus in ''|*[!0-9]*) ;; *) set -- --set "ncpus=$cpus" ;; esac
fi

# The stand-in pretends the volunteer's VirtualBox release, as the trace's version query gave it.
version=$(awk '/^Command: VBoxManage -q --version *$/ { getline; getline; take = 1; next }
               take && /^[0-9]+\.[0-9]+\.[0-9]+/ { print; exit }
               take && /^[0-9][0-9][0-9][0-9]-/ { take = 0 }' "$trace")
{
    case $version in *[!A-Za-z0-9_.]*|'') ;; *) echo "version $version" ;; esac
    echo "replay $trace"
} > "$home/sim-faults"

PATH=$sim_bin:$PATH
VBOX_USER_HOME=$home
export PATH VBOX_USER_HOME

# The runs of havrel the trace holds: a new process id in the record prefixes starts one.
runs=$(awk '/^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \([0-9]+\):$/ { pid = $3; next }
            /^Command: / && pid != "" { if (pid != last) n++; last = pid; pid = "" }
            END { print n + 0 }' "$trace")
echo "havrel: a replay of the volunteer's trace ($runs run(s) of havrel in it) in $slot"
echo "(on the simulated VirtualBox, answering from the trace)"
echo

# The live line only on a terminal: in a file it would be a heap of carriage returns.
progress=
if [ -t 2 ]; then progress=--progress; fi
run=0
while :; do
    run=$((run + 1))
    status=0
    "$sim_bin/client_sim" --slot "$slot" $progress --transcript "$work/run$run.txt" \
        --timeout "${REPLAY_TIMEOUT:-120}" "$@" -- "$havrel" || status=$?
    [ -z "$progress" ] || echo
    case $status in
        0) ;;
        4) echo "replay-trace: run $run did not end within ${REPLAY_TIMEOUT:-120} seconds and was stopped" ;;
        *) echo "replay-trace: the client stand-in ended with status $status (run $run)" ;;
    esac
    if [ "$run" -ge "$runs" ] || [ -e "$slot/zelto_finish_called" ]; then break; fi
done

# A run stopped at its bound leaves its VM running, and nothing supervises it any more. The
# stand-in stops replaying first, so that this is no part of the replay.
grep -v '^replay ' "$home/sim-faults" > "$home/sim-faults.new" || true
mv "$home/sim-faults.new" "$home/sim-faults"
power_off_left_running "replay-trace: powering off the VM " ", left running by a run that was stopped"

log=$home/sim-replay.log
echo "== VBoxManage commands: havrel's beside the trace's (state polls left out)"
if [ -f "$log" ]; then
    awk '
        /^served [0-9]+: / { n = $2; sub(/:$/, "", n); sub(/^served [0-9]+: /, ""); printf "%5d  =  %s\n", n, $0; next }
        /^departed at [0-9]+: havrel ran / { n = $3; sub(/:$/, "", n); sub(/^departed at [0-9]+: havrel ran /, "")
            printf "%5d  !  havrel ran:      %s\n", n, $0; next }
        /^departed at [0-9]+: the trace holds / { sub(/^departed at [0-9]+: the trace holds /, "")
            printf "          the trace holds: %s\n", $0; next }
        /^skipped [0-9]+: / { n = $2; sub(/:$/, "", n); sub(/^skipped [0-9]+: /, "")
            printf "%5d  -  not run by havrel: %s\n", n, $0; next }
        /^beyond the trace: / { sub(/^beyond the trace: /, ""); printf "       +  beyond the trace: %s\n", $0; next }
        /^names: / { next }
        { print "   " $0 }' "$log" | cut -c1-220
    echo
    parted=$(grep -m 1 -E '^(departed at|skipped|end of)' "$log" || true)
    case $parted in
        "") echo "havrel ran the trace's commands in the trace's order." ;;
        "end of"*) echo "havrel ran the trace's commands in the trace's order until the $parted" ;;
        *) echo "They part first at record $(echo "$parted" | sed 's/^[a-z ]*\([0-9]*\):.*/\1/')." ;;
    esac
    names=$(sed -n 's/^names: //p' "$log")
    [ -z "$names" ] || { echo "The volunteer's names, and the ones used here:"; echo "$names" | sed 's/^/    /'; }
else
    echo "(VBoxManage was never run)"
fi

echo
echo "== The lines of stderr.txt a volunteer should look at (docs/operations.md explains them)"
grep -E ': havrel \(|Detected: VirtualBox|WARNING|ERROR|NOTE|Error in|VBoxManage: error:|VM failed|Successfully started VM|VM state change|Powering off VM|: Ending: |Premature|called zelto_(finish|temporary_exit)' \
    "$slot/stderr.txt" 2>/dev/null | grep -v 'Guest Log:' | cut -c1-150 || echo "(none)"

echo
echo "== How each run ended"
endings() { sed -n 's/^.*): \(Ending: .*\)$/\1/p' "$1" 2>/dev/null; }
endings "$slot/stderr.txt" > "$work/endings.txt"
if [ -n "$stderr_file" ]; then endings "$stderr_file" > "$work/volunteer_endings.txt"; fi
n=0
while [ "$n" -lt "$run" ]; do
    n=$((n + 1))
    here_line=$(sed -n "${n}p" "$work/endings.txt")
    echo "Run $n, this replay:      ${here_line:-(no Ending: line)}"
    if [ -n "$stderr_file" ]; then
        theirs=$(sed -n "${n}p" "$work/volunteer_endings.txt")
        echo "Run $n, the volunteer's:  ${theirs:-(no Ending: line in their stderr.txt)}"
    fi
done

echo
echo "== Where to look"
echo "Slot directory:        $slot (stderr.txt, vbox_trace.txt of this run, VBox.log)"
echo "The volunteer's trace: $trace"
echo "Replay log:            $log (every command: served from the trace, or where it departed)"
echo "Client transcripts:    $work/run*.txt"
echo "Remove it all with:    rm -rf '$work'"
