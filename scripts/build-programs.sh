# Sourced by the scripts that run havrel on the stand-ins (demo.sh, replay-trace.sh).
#
#   find_build_programs CALLER BUILD_DIR
#
# sets `build` (BUILD_DIR, relative to the repository `$root` unless absolute), `havrel` and
# `sim_bin`, or exits with status 1, naming CALLER, when one of the programs is not built.
#
#   power_off_left_running BEFORE AFTER
#
# powers off every VM of the simulated VirtualBox home ($VBOX_USER_HOME) that still runs,
# saying "BEFORE{uuid}AFTER" for each: a run stopped at its bound was killed, and nothing
# supervises its VM any more.
find_build_programs() {
    build=$2
    case $build in
        /*) ;;
        *) build=$root/$build ;;
    esac
    havrel=$build/bin/havrel
    sim_bin=$build/sim/bin
    for program in "$havrel" "$sim_bin/client_sim" "$sim_bin/VBoxManage" "$sim_bin/VBoxHeadless"; do
        if [ ! -x "$program" ]; then
            echo "$1: $program is missing; run 'make demo', which builds it first." >&2
            exit 1
        fi
    done
}

power_off_left_running() {
    "$sim_bin/VBoxManage" -q list runningvms | sed -n 's/.*{\([0-9a-f-]*\)}$/\1/p' |
        while read -r uuid; do
            echo "$1{$uuid}$2"
            "$sim_bin/VBoxManage" -q controlvm "$uuid" poweroff > /dev/null 2>&1 || true
        done
}
