#include "procinfo.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "error_numbers.h"
#include "raw_io.h"

namespace {

// "zelto" in any letter case marks the client's own processes.
bool names_client(const char* command) {
    static const char mark[] = "zelto";
    size_t n = strlen(command);
    for (size_t i = 0; i + 5 <= n; i++) {
        size_t k = 0;
        while (k < 5 && tolower(static_cast<unsigned char>(command[i + k])) == mark[k]) k++;
        if (k == 5) return true;
    }
    return false;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

void add_totals(PROCINFO& total, const PROCINFO& p) {
    total.kernel_time += p.kernel_time;
    total.user_time += p.user_time;
    total.virtual_size += p.virtual_size;
    total.resident_size += p.resident_size;
}

}  // namespace

PROCINFO::PROCINFO() { clear(); }

void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    virtual_size = 0;
    resident_size = 0;
    page_ins = 0;
    user_time = 0;
    kernel_time = 0;
    is_client_process = false;
    is_low_priority = false;
    command[0] = 0;
    counted = false;
    children.clear();
}

bool procinfo_parse_stat(const char* text, PROCINFO& p, long ticks_per_second, long page_size) {
    // The command sits in parentheses and may itself hold blanks and parentheses: it ends at
    // the last ")".
    const char* open_paren = strchr(text, '(');
    const char* close_paren = strrchr(text, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    char* end = nullptr;
    long pid = strtol(text, &end, 10);
    if (end == text || pid <= 0) return false;
    size_t len = close_paren - open_paren - 1;
    if (len >= sizeof(p.command)) len = sizeof(p.command) - 1;

    // Fields from the state on: 3 state, 4 ppid, 12 majflt, 14 utime, 15 stime, 19 nice,
    // 23 vsize (bytes), 24 rss (pages).
    const char* s = close_paren + 1;
    char state = 0;
    long ppid = 0, nice = 0, rss = 0;
    unsigned long majflt = 0, utime = 0, stime = 0, vsize = 0;
    int field = 3;
    while (*s && field <= 24) {
        while (*s == ' ') s++;
        if (!*s) break;
        const char* start = s;
        while (*s && *s != ' ' && *s != '\n') s++;
        switch (field) {
            case 3: state = *start; break;
            case 4: ppid = strtol(start, nullptr, 10); break;
            case 12: majflt = strtoul(start, nullptr, 10); break;
            case 14: utime = strtoul(start, nullptr, 10); break;
            case 15: stime = strtoul(start, nullptr, 10); break;
            case 19: nice = strtol(start, nullptr, 10); break;
            case 23: vsize = strtoul(start, nullptr, 10); break;
            case 24: rss = strtol(start, nullptr, 10); break;
        }
        field++;
        if (*s == '\n') break;
    }
    if (field <= 24 || !state) return false;

    p.clear();
    p.pid = static_cast<int>(pid);
    p.parent_pid = static_cast<int>(ppid);
    memcpy(p.command, open_paren + 1, len);
    p.command[len] = 0;
    p.page_ins = majflt;
    p.user_time = static_cast<double>(utime) / ticks_per_second;
    p.kernel_time = static_cast<double>(stime) / ticks_per_second;
    p.virtual_size = static_cast<double>(vsize);
    p.resident_size = static_cast<double>(rss > 0 ? rss : 0) * page_size;
    p.is_low_priority = nice > 0;
    return true;
}

int procinfo_setup(PROC_MAP& table) { return procinfo_setup(table, "/proc", getpid()); }

int procinfo_setup(PROC_MAP& table, const char* proc_root, int own_pid) {
    table.clear();
    DIR* d = opendir(proc_root);
    if (!d) return ERR_FOPEN;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    std::string root(proc_root);
    char buf[2048];
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        // A stat line is short (well under 1 KiB); the bound keeps a strange file cheap.
        if (!raw_read_file((root + "/" + e->d_name + "/stat").c_str(), buf, sizeof(buf))) continue;
        PROCINFO p;
        if (!procinfo_parse_stat(buf, p, ticks, page)) continue;
        p.is_client_process = p.pid == own_pid || names_client(p.command);
        table.emplace(p.pid, p);
    }
    closedir(d);
    find_children(table);
    return 0;
}

void find_children(PROC_MAP& table) {
    for (auto& entry : table) entry.second.children.clear();
    for (auto& entry : table) {
        auto parent = table.find(entry.second.parent_pid);
        if (parent == table.end() || parent->first == entry.first) continue;
        parent->second.children.push_back(entry.first);
    }
}

void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& table,
                  const char* extra_command) {
    for (auto it = table.begin(); it != table.end(); ++it) {
        PROCINFO& p = it->second;
        bool listed = other_pids &&
                      std::find(other_pids->begin(), other_pids->end(), p.pid) != other_pids->end();
        // A process already counted (a listed process inside another listed tree) is not
        // added a second time.
        if ((p.pid == total.pid || listed) && !p.counted) {
            add_totals(total, p);
            p.is_client_process = true;
            p.counted = true;
            add_child_totals(total, table, it);
        }
        if (extra_command && !strcmp(p.command, extra_command)) p.is_client_process = true;
    }
}

void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator entry) {
    // A copy: the recursion only marks entries, but the vector must not be walked through a
    // reference that a later change of the table could move.
    std::vector<int> children = entry->second.children;
    for (int child_pid : children) {
        auto child = table.find(child_pid);
        if (child == table.end()) continue;
        PROCINFO& c = child->second;
        // Counting a process twice (a tree reached twice) would inflate the total; skipping
        // only that child keeps its later siblings in the sum.
        if (c.counted) continue;
        total.kernel_time += c.kernel_time;
        total.user_time += c.user_time;
        c.counted = true;
        if (c.virtual_size > total.virtual_size) total.virtual_size = c.virtual_size;
        if (c.resident_size > total.resident_size) total.resident_size = c.resident_size;
        c.is_client_process = true;
        add_child_totals(total, table, child);
    }
}

double process_tree_cpu_time(int pid) { return process_tree_cpu_time(pid, "/proc"); }

double process_tree_cpu_time(int pid, const char* proc_root) {
    double seconds = 0;
    if (process_subtree_cpu_time(pid, proc_root, seconds)) return seconds;
    return process_table_cpu_time(pid, proc_root);
}

namespace {

enum class CHILD_LIST { READ, MISSING };

// Appends the ids listed in a "children" file (blank-separated decimals) to `out`. The list
// is read in pieces, so a process with thousands of children is listed whole.
CHILD_LIST read_children(const char* path, std::vector<int>& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CHILD_LIST::MISSING;
    char buf[1024];
    long value = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                if (value < 100000000) value = value * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                out.push_back(static_cast<int>(value));
                value = 0;
                in_number = false;
            }
        }
    }
    if (in_number) out.push_back(static_cast<int>(value));
    close(fd);
    return CHILD_LIST::READ;
}

// Field 20 of a stat line: the process's thread count; 0 when it cannot be read.
long stat_thread_count(const char* text) {
    const char* s = strrchr(text, ')');
    if (!s) return 0;
    s++;
    for (int field = 3; *s; field++) {
        while (*s == ' ') s++;
        if (field == 20) return strtol(s, nullptr, 10);
        while (*s && *s != ' ') s++;
    }
    return 0;
}

// The children of every thread of `pid`. A process with one thread has one list; others
// are listed through their task directory.
CHILD_LIST list_children(const std::string& root, int pid, long threads, std::vector<int>& out) {
    std::string task = root + "/" + std::to_string(pid) + "/task/";
    if (threads == 1) return read_children((task + std::to_string(pid) + "/children").c_str(), out);
    DIR* d = opendir(task.c_str());
    if (!d) return CHILD_LIST::MISSING;
    CHILD_LIST result = CHILD_LIST::MISSING;
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        if (read_children((task + e->d_name + "/children").c_str(), out) == CHILD_LIST::READ) {
            result = CHILD_LIST::READ;
        }
    }
    closedir(d);
    return result;
}

}  // namespace

bool process_subtree_cpu_time(int pid, const char* proc_root, double& seconds) {
    seconds = 0;
    if (pid <= 0) return true;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    const std::string root(proc_root);
    std::vector<int> todo(1, pid);
    std::vector<int> seen;
    char buf[2048];
    double total = 0;
    bool first = true;
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        // Counted once even when two threads' lists (or a confused fixture) name it twice.
        auto at = std::lower_bound(seen.begin(), seen.end(), p);
        if (at != seen.end() && *at == p) continue;
        seen.insert(at, p);
        PROCINFO info;
        if (!raw_read_file((root + "/" + std::to_string(p) + "/stat").c_str(), buf, sizeof(buf)) ||
            !procinfo_parse_stat(buf, info, ticks, 4096)) {
            // Not running: the root gives 0, a child that ended meanwhile is left out.
            if (first) return true;
            continue;
        }
        CHILD_LIST listed = list_children(root, p, stat_thread_count(buf), todo);
        if (first && listed == CHILD_LIST::MISSING) {
            // Running but without a list of children: this kernel keeps none.
            return false;
        }
        first = false;
        total += info.user_time + info.kernel_time;
    }
    seconds = total;
    return true;
}

double process_table_cpu_time(int pid, const char* proc_root) {
    PROC_MAP table;
    if (procinfo_setup(table, proc_root, getpid())) return 0;
    if (table.find(pid) == table.end()) return 0;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, table, nullptr);
    return total.user_time + total.kernel_time;
}

void procinfo_non_zelto(PROCINFO& total, PROC_MAP& table) {
    total.clear();
    for (auto& entry : table) {
        const PROCINFO& p = entry.second;
        if (p.is_client_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        add_totals(total, p);
    }
}
