/*
 * Sets up one benchmark job in its own slot directory, runs it through the client simulator and
 * reads its figures back from logs. prepare() fills the slot that start() then hands to the
 * simulator. start() also creates the run object that pid() and finish() depend on; before it,
 * they return 0 and false. The job number determines the slot, result name and VM name, which lets
 * runs_in() pick this job out of a log shared with others.
 */
#include "sim_job.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "md5_file.h"
#include "sim_home.h"
#include "test_support.h"

namespace {

// The loop's first pass ends by logging the checkpoint interval.
const char* const FIRST_PASS_LINE = "Checkpoint Interval is now";

// A steady guest: one host line a second in the VM log, and a guest line every five minutes,
// which havrel echoes into its own log, as it must, with its prefix.
const std::vector<std::string> GUEST = {
    "log benchmark guest booted",
    "repeat 100000",
    "repeat 300",
    "sleep 1",
    "hostlog VMMDev: timer tick, guest idle, 0 pending requests, heap 1048576 bytes free",
    "end",
    "log benchmark guest still working",
    "end",
};

}  // namespace

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

SIM_JOB::SIM_JOB(const std::string& dir, int number)
    : slot_dir(dir + "/slot" + std::to_string(number)), number(number) {
    // The hashed text must stay equal to the result_name that start() passes, so change both
    // together.
    name = "zelto_" + md5_string("cost_wu_" + std::to_string(number)).substr(0, 16);
}

void SIM_JOB::prepare(const std::string& image_to_copy) {
    mkdir(slot_dir.c_str(), 0755);
    // The interval keeps snapshots out of the measured time; the job has no duration, so it
    // runs until the client quits it.
    write_text(slot_dir + "/vbox_job.xml",
               "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>512</memory_size_mb>\n"
               "  <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n"
               "</vbox_job>\n");
    if (image_to_copy.empty()) {
        write_guest_script(image(), GUEST);
    } else {
        write_text(image(), read_text(image_to_copy));
    }
}

bool SIM_JOB::start(const std::string& havrel, double quit_after, std::string& error) {
    CLIENT_SIM_SETUP setup;
    setup.slot = slot_dir;
    setup.program = {havrel};
    char quit[64];
    snprintf(quit, sizeof(quit), "+%g quit", quit_after);
    setup.script = {std::string("0 await stderr ") + FIRST_PASS_LINE, quit};
    setup.settings = {"result_name=cost_wu_" + std::to_string(number),
                      "slot=" + std::to_string(number)};
    // The quit delay counts from the first pass, so the extra 300 seconds cover startup and
    // shutdown: a delay of 60 gives a timeout of 360.
    setup.timeout = quit_after + 300;
    run.reset(new CLIENT_SIM_RUN(setup));
    return run->start(&error);
}

bool SIM_JOB::wait_for_first_pass(double bound) {
    return wait_for_stderr_line(slot_dir, FIRST_PASS_LINE, bound);
}

pid_t SIM_JOB::pid() {
    // A pid is kept once found; after a 30-second wait without one this returns 0, and the next
    // call waits again.
    if (!havrel_pid && run) {
        run->wait_for([](const CLIENT_TRANSCRIPT& t) { return t.pid > 0; }, 30);
        havrel_pid = run->transcript().pid;
    }
    return havrel_pid;
}

bool SIM_JOB::finish(double bound, CLIENT_TRANSCRIPT& transcript) {
    if (!run) return false;
    bool ended = run->wait(bound);
    if (!ended) run->stop();
    // Taken after any stop, so the caller gets a transcript on a timeout too.
    transcript = run->transcript();
    return ended;
}

std::string SIM_JOB::vm_log() const { return slot_dir + "/" + name + "/Logs/VBox.log"; }

int SIM_JOB::checkpoint_offset() const {
    for (const std::string& line : slot_stderr_lines(slot_dir, "Checkpoint interval offset (")) {
        const char* at = strstr(line.c_str(), "offset (");
        if (at) return atoi(at + strlen("offset ("));
    }
    return -1;
}

SIM_JOB::RUNS SIM_JOB::runs_in(const std::string& text, long long from, long long to) const {
    RUNS r;
    // With 500 bytes of text, the range 400 to 900 is cut to 400 to 500, and one starting at 500
    // counts nothing.
    to = std::min<long long>(to, static_cast<long long>(text.size()));
    if (from >= to) return r;
    for (const std::vector<std::string>& args :
         parse_argv_log(text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)))) {
        // The name must equal a whole argument.
        if (std::find(args.begin(), args.end(), name) == args.end()) continue;
        r.all++;
        if (std::find(args.begin(), args.end(), "showvminfo") != args.end()) r.state_queries++;
    }
    return r;
}
