/*
 * Locates the VirtualBox home and its files, and writes the service log. svc_log depends on two
 * files that belong together: sim-run/service holds the start time as text, and VBoxSVC.log holds
 * lines stamped relative to it. When either is unusable, both are begun again.
 */
#include "vbox_home.h"

#include <stdlib.h>
#include <unistd.h>

#include "host_info.h"
#include "sim_clock.h"
#include "sim_files.h"
#include "sim_text.h"

namespace sim {

std::string find_vbox_home() {
    const char* env = getenv("VBOX_USER_HOME");
    std::string home;
    // A variable that is set but empty counts as unset.
    if (env && *env) {
        home = env;
    } else {
        const char* h = getenv("HOME");
        home = std::string(h && *h ? h : "/tmp") + "/.VirtualBox";
    }
    home = absolute_path(home);
    make_dirs(home);
    return home;
}

std::string default_machine_folder() {
    const char* h = getenv("HOME");
    return absolute_path(std::string(h && *h ? h : "/tmp") + "/VirtualBox VMs");
}

std::string registry_path(const std::string& home) { return home + "/VirtualBox.xml"; }
std::string svc_log_path(const std::string& home) { return home + "/VBoxSVC.log"; }
std::string argv_log_path(const std::string& home) { return home + "/sim-argv.log"; }
std::string run_dir(const std::string& home) { return home + "/sim-run"; }
std::string run_path(const std::string& home, const std::string& uuid) { return run_dir(home) + "/" + uuid; }

void svc_log(const std::string& home, const VBOX_VERSION& v, const std::string& thread, const std::string& text) {
    // Held until the function returns, so that checking the files, writing the header and
    // appending form one step among processes using this lock. A caller may already hold it.
    HOME_LOCK lock(home);
    make_dirs(run_dir(home));
    std::string start_file = run_dir(home) + "/service";
    std::string start_text;
    double start = 0;
    if (!read_file(start_file, start_text) || !parse_double(trim(start_text), start) ||
        !path_exists(svc_log_path(home))) {
        // A new service: its log begins with the same header as a VM log.
        start = wall_now() - 0.0012;
        write_file_atomic(start_file, format("%.6f\n", start));
        std::string head;
        double t = 0.001424;
        auto add = [&](const std::string& line) {
            head += elapsed_stamp(t) + " main     " + line + "\n";
            // Each header line is stamped one microsecond after the previous: 0.001424, 0.001425
            // and so on.
            t += 0.000001;
        };
        add("VirtualBox XPCOM Server " + v.log_form() + " linux.amd64 (" + build_date(v) + ") release log");
        add("Log opened " + iso_time(start, true));
        for (const std::string& line : log_header_lines(v, host_facts(), "/usr/lib/virtualbox/VBoxSVC", getpid()))
            add(line);
        write_file_atomic(svc_log_path(home), head);
    }
    std::string name = thread;
    // Pads short names to the 8-column field, so "main" gets four blanks; longer names are not
    // cut.
    if (name.size() < 8) name += std::string(8 - name.size(), ' ');
    append_file(svc_log_path(home), elapsed_stamp(wall_now() - start) + " " + name + " " + text + "\n");
}

}  // namespace sim
