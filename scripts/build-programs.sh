# Sourced by the scripts that run havrel on the stand-ins (demo.sh, replay-trace.sh).
#
#   find_build_programs CALLER BUILD_DIR
#
# sets `build` (BUILD_DIR, relative to the repository `$root` unless absolute), `havrel` and
# `sim_bin`, or exits with status 1, naming CALLER, when one of the programs is not built.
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
