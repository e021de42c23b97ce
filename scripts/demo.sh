#!/bin/sh
# Runs one demonstration job end to end on the simulated platform: the real havrel binary,
# started by the client simulator in a fresh slot, driving the VirtualBox stand-ins.
#
#   scripts/demo.sh [BUILD_DIR]      (default: build; `make demo` builds it first)
#
# The job (scripts/demo/vbox_job.xml) runs for 20 seconds of VM time with the floppy mailbox,
# a shared directory and a trickle trigger that the guest (scripts/demo/guest_script.txt)
# writes; the wrapper also sends a periodic trickle every 7 seconds of VM time. Once the
# guest's trickle is out, the client suspends the job for 5 seconds. A live progress line
# shows while it runs; then the outcome is summed up. The slot and its logs are kept for a
# look afterwards.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-build}
case $build in
    /*) ;;
    *) build=$root/$build ;;
esac

havrel=$build/bin/havrel
sim_bin=$build/sim/bin
for program in "$havrel" "$sim_bin/client_sim" "$sim_bin/VBoxManage" "$sim_bin/VBoxHeadless"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; run 'make demo', which builds it first." >&2
        exit 1
    fi
done

demo=$(mktemp -d "${TMPDIR:-/tmp}/havrel-demo.XXXXXX")
slot=$demo/slot
mkdir "$slot" "$demo/vbox-home"
cp "$here/demo/vbox_job.xml" "$here/demo/input.txt" "$slot/"
cp "$here/demo/guest_script.txt" "$slot/vm_image.vdi"

# The stand-ins come first on PATH and keep their VirtualBox in the demonstration directory.
PATH=$sim_bin:$PATH
VBOX_USER_HOME=$demo/vbox-home
export PATH VBOX_USER_HOME

echo "havrel demonstration: a 20-second job in $slot"
echo "(the client suspends it for 5 seconds on the way; the line below is the client's view)"
echo

set +e
"$sim_bin/client_sim" --slot "$slot" --timeout 180 --progress \
    --set result_name=demo_wu_0 --set slot=1 \
    --at '0 await stderr sent trickle-up of variety result.xml' \
    --at '+2 suspend' \
    --at '+5 resume' \
    -- "$havrel" --trickle 7
sim_status=$?
set -e

transcript=$slot/client_transcript.txt
# "<time> exit code N" (or "signal N NAME") as the client saw the job end.
ending=$(sed -n 's/^[0-9.]* exit //p' "$transcript" | tail -n 1)

echo
echo "== How the job ended"
case $ending in
    "code "*) echo "Exit status: ${ending#code }" ;;
    *) echo "Exit status: none (${ending:-the job did not end})" ;;
esac
for marker in zelto_finish_called zelto_temporary_exit; do
    if [ -e "$slot/$marker" ]; then echo "Marker file: $marker"; fi
done
sed -n 's/^\([0-9.]*\) sent control_request <\(suspend\|resume\)\/>$/Client request at \1 s: \2/p' \
    "$transcript"

echo
echo "== VBoxManage commands the wrapper ran (vbox_replay.txt; state polls are not recorded)"
if [ -f "$slot/vbox_replay.txt" ]; then
    awk '{ printf "%4d  %s\n", NR, $0 }' "$slot/vbox_replay.txt"
else
    echo "(none)"
fi

echo
echo "== Trickle-up messages sent to the project (as the client collected trickle_up.xml)"
sed -n 's/^\([0-9.]*\) trickle_up_file \(.*\)$/\1 s: \2/p' "$transcript" | sed 's/\\n/ /g' \
    | grep . || echo "(none)"

echo
echo "== The guest (its log lines, as the wrapper copied them from the VM log)"
sed -n 's/^.*Guest Log: [0-9:.]* main  *//p' "$slot/stderr.txt"
echo "Files in the shared directory:" $(ls "$slot/shared" 2>/dev/null)
if [ -f "$slot/shared/from_host.txt" ]; then
    echo "What the guest found on the floppy (first lines):"
    head -n 3 "$slot/shared/from_host.txt" | sed 's/^/    /'
fi

echo
echo "== Where to look"
echo "Slot directory:        $slot"
echo "  stderr.txt           the wrapper's log (what a volunteer sees)"
echo "  client_transcript.txt  everything the client sent and saw, with times"
echo "  vbox_trace.txt       every VBoxManage command with its output"
echo "  VBox.log             the VM's own log"
echo "  shared/              the directory shared with the guest"
echo "VirtualBox home:       $VBOX_USER_HOME (sim-argv.log: every VBoxManage argument vector)"
echo "Remove it all with:    rm -rf '$demo'"

if [ "$sim_status" -eq 0 ] && [ "$ending" = "code 0" ] && [ -e "$slot/zelto_finish_called" ]; then
    exit 0
fi
echo "demo: the job did not finish as expected (client simulator status $sim_status)" >&2
exit 1
