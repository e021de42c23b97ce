#include "proc_control.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "procinfo.h"
#include "raw_io.h"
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

// The parent, state and start time from /proc/<pid>/stat; false when it cannot be read.
bool read_stat_raw(const char* proc_root, int pid, int& ppid, char& state,
                   unsigned long long& start_time) {
    char path[256];
    snprintf(path, sizeof(path), "%s/%d/stat", proc_root, pid);
    char buf[1024];
    if (raw_read_file(path, buf, sizeof(buf)) == 0) return false;
    // The command may hold blanks and parentheses: the fields start after the last ')'.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    p++;
    // Field 3 is the state, 4 the parent, 22 the start time.
    for (int field = 3; field <= 22; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        if (field == 3) {
            state = *p;
        } else if (field == 4) {
            ppid = static_cast<int>(strtol(p, nullptr, 10));
        } else if (field == 22) {
            start_time = strtoull(p, nullptr, 10);
            return true;
        }
        while (*p && *p != ' ') p++;
    }
    return false;
}

bool in_links(int pid, const PROC_LINK* links, int n) {
    for (int i = 0; i < n; i++) {
        if (links[i].pid == pid) return true;
    }
    return false;
}

// The entries of a /proc-like directory, as the kernel hands them out (struct linux_dirent64).
struct RAW_DIRENT {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// One pass over the table: appends every process whose parent is `root` or already listed.
// Returns how many were added, or -1 when the directory cannot be read.
int add_children_raw(const char* proc_root, int root, PROC_LINK* out, int& n, int capacity) {
    int fd;
    do {
        fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int added = 0;
    alignas(8) char buf[2048];
    for (;;) {
        long got = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long off = 0; off < got;) {
            const RAW_DIRENT* e = reinterpret_cast<const RAW_DIRENT*>(buf + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (*name < '1' || *name > '9') continue;
            char* end = nullptr;
            long pid = strtol(name, &end, 10);
            if (*end || pid <= 0 || pid == root) continue;
            if (in_links(static_cast<int>(pid), out, n)) continue;
            int ppid = 0;
            char state = 0;
            unsigned long long start = 0;
            if (!read_stat_raw(proc_root, static_cast<int>(pid), ppid, state, start)) continue;
            if (ppid != root && !in_links(ppid, out, n)) continue;
            if (n >= capacity) continue;
            out[n++] = PROC_LINK{static_cast<int>(pid), ppid, start};
            added++;
        }
    }
    close(fd);
    return added;
}

void signal_links(const PROC_LINK* links, int n, int sig) {
    for (int i = 0; i < n; i++) {
        // Only the process that was listed, not a newcomer that took over its id.
        if (links[i].pid > 0 && link_alive(links[i])) kill(links[i].pid, sig);
    }
}

}  // namespace

int find_descendants_raw(int pid, PROC_LINK* out, int capacity, const char* proc_root) {
    int n = 0;
    // A process listed after its parent's entry was passed is found by the next pass; the
    // passes end when one adds nothing (bounded: every pass that goes on adds someone).
    for (;;) {
        int added = add_children_raw(proc_root, pid, out, n, capacity);
        if (added < 0) return n > 0 ? n : -1;
        if (added == 0 || n >= capacity) return n;
    }
}

bool link_alive(const PROC_LINK& link, const char* proc_root) {
    int ppid = 0;
    char state = 0;
    unsigned long long start = 0;
    if (!read_stat_raw(proc_root, link.pid, ppid, state, start)) return false;
    return start == link.start_time && state != 'Z' && state != 'X';
}

void terminate_descendants(double grace) {
    PROC_LINK links[MAX_RAW_DESCENDANTS];
    int n = find_descendants_raw(getpid(), links, MAX_RAW_DESCENDANTS);
    if (n <= 0) return;
    signal_links(links, n, SIGTERM);
    signal_links(links, n, SIGCONT);
    CLOCK& clock = process_clock();
    double deadline = clock.now() + grace;
    for (;;) {
        bool any = false;
        for (int i = 0; i < n && !any; i++) any = link_alive(links[i]);
        if (!any) break;
        if (clock.now() >= deadline) {
            signal_links(links, n, SIGKILL);
            break;
        }
        clock.nap(0.02);
    }
    // A helper may have started another one while it was being ended.
    n = find_descendants_raw(getpid(), links, MAX_RAW_DESCENDANTS);
    for (int i = 0; i < n; i++) {
        if (link_alive(links[i])) kill(links[i].pid, SIGKILL);
    }
}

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
    PROC_LINK links[MAX_RAW_DESCENDANTS];
    int n = find_descendants_raw(getpid(), links, MAX_RAW_DESCENDANTS);
    signal_links(links, n, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}
