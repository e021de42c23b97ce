// Process information: a snapshot of the host's process table with parent links, memory sizes
// and CPU times, and the CPU time of a process together with all its descendants.
//
// On Linux the table is read from /proc (no process-status command is run). The reader takes
// the root of the tree as a parameter so that tests can stand a fixture tree in for /proc.
// Units: CPU times in seconds, memory sizes in bytes.
// Threads: every call builds and owns its table; nothing is shared between calls.
#ifndef HAVREL_LIB_PROCINFO_H
#define HAVREL_LIB_PROCINFO_H

#include <map>
#include <vector>

struct PROCINFO {
    int pid;
    int parent_pid;
    double virtual_size;     // bytes
    double resident_size;    // bytes (working set)
    unsigned long page_ins;  // major page faults (pages read from disk)
    double user_time;        // user CPU time, seconds
    double kernel_time;      // system CPU time, seconds
    bool is_client_process;  // the client's or the job's own process
    bool is_low_priority;    // runs at a lowered scheduling priority (positive nice value)
    char command[256];       // the command name, zero-terminated
    bool counted;            // already added to a total or visited by a tree walk
    std::vector<int> children;  // direct children's ids, ascending

    PROCINFO();
    // Every number, flag, the command and the children back to zero / empty.
    void clear();
};

// The process table: process id to PROCINFO, ascending by id. Owned by the caller.
typedef std::map<int, PROCINFO> PROC_MAP;

// Fills `table` afresh from /proc. 0, or ERR_FOPEN when /proc cannot be read. Processes that
// end while the table is read are left out.
int procinfo_setup(PROC_MAP& table);
// The same from a /proc-like tree at `proc_root` (a "<root>/<pid>/stat" file per process);
// `own_pid` counts as the client's own process. Tests use fixture trees.
int procinfo_setup(PROC_MAP& table, const char* proc_root, int own_pid);

// Parses one "<pid>/stat" text into `p` (stat fields: pid, command in parentheses, state,
// parent, ..., major faults, user and system clock ticks, priority, nice, ..., virtual bytes,
// resident pages). `ticks_per_second` and `page_size` convert the units. False when the text
// is not a stat line.
bool procinfo_parse_stat(const char* text, PROCINFO& p, long ticks_per_second, long page_size);

// Fills every entry's `children` (ascending order); a parent not in the table gets no link.
void find_children(PROC_MAP& table);
// Adds the process total.pid, those in other_pids (may be null) and all their descendants
// into `total` (CPU times summed; memory of the descendants as the largest single value),
// each process once even when it is listed and also a descendant of another listed one.
// Entries whose command equals extra_command (when not null) count as the job's own.
void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& table,
                  const char* extra_command);
// Adds the descendants of `entry` into `total`; a child already counted is skipped (with its
// subtree), so nothing is counted twice, and its later siblings are still added.
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator entry);
// CPU seconds (user + system) of `pid` and all its descendants, each counted once; 0 when
// the process is not running (or nothing can be read). Only the process's own subtree is
// read, through the kernel's per-thread lists of children; where the kernel keeps no such
// lists the whole table is read instead (same result).
double process_tree_cpu_time(int pid);
double process_tree_cpu_time(int pid, const char* proc_root);
// The two ways of that sum. The subtree walk reads "<root>/<pid>/stat" and
// "<root>/<pid>/task/<tid>/children" of the process and its descendants only; false (and
// `seconds` 0) when the kernel keeps no lists of children for `pid`, true otherwise, with 0
// seconds for a process that is not running.
bool process_subtree_cpu_time(int pid, const char* proc_root, double& seconds);
// The same sum from the whole process table (procinfo_setup and procinfo_app).
double process_table_cpu_time(int pid, const char* proc_root);
// Sums over every process that is neither the client's nor low-priority nor VirtualBox's
// service (VBoxSVC, VBoxXPCOMIPCD). `total` is cleared first.
void procinfo_non_zelto(PROCINFO& total, PROC_MAP& table);

#endif
