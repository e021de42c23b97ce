#include "proc_control.h"

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "procinfo.h"
#include "util.h"

namespace {

void walk(int pid, PROC_MAP& table, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.counted) return;
    it->second.counted = true;
    // A copy: the walk below only marks entries, it never changes a children vector.
    std::vector<int> children = it->second.children;
    for (int child : children) {
        pids.push_back(child);
        walk(child, table, pids);
    }
}

void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) {
        // Never a group: a zero or negative id would reach far more than one process.
        if (pid > 0) kill(pid, sig);
    }
}

}  // namespace

void get_descendants(int pid, std::vector<int>& pids) { get_descendants(pid, pids, "/proc"); }

void get_descendants(int pid, std::vector<int>& pids, const char* proc_root) {
    pids.clear();
    PROC_MAP table;
    if (procinfo_setup(table, proc_root, getpid())) return;
    walk(pid, table, pids);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) { signal_all(pids, SIGTERM); }

void kill_descendants(int child_pid) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    if (child_pid == 0) {
        signal_all(pids, SIGTERM);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(pids)) return;
        zelto_sleep(1);
    }
    signal_all(pids, SIGTERM);
    get_descendants(getpid(), pids);
    signal_all(pids, SIGTERM);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    signal_all(pids, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}
