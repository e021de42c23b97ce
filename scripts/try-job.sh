#!/bin/sh
# Tries a project author's own job description on the simulated platform: one run of the
# real havrel under the client and VirtualBox stand-ins, summed up as `make demo` does (exit
# status, VBoxManage commands, trickle-ups, the log lines to look at, a timeline). The guest is
# the demonstration's script, not your disk image: this checks the description, not the guest.
#
#   scripts/try-job.sh JOBFILE [BUILD_DIR]     (TRY_TIMEOUT=seconds bounds the run; 120)
#
# Files named by <copy_to_shared> are taken from the job file's directory. Build first with
# `make demo` (or `make build`).
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: scripts/try-job.sh JOBFILE [BUILD_DIR]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/demo.sh" "${2:-build}" --job "$1"
