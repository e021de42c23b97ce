// Process control: the descendants of a process (from the process table, procinfo.h) and
// signals sent to them. The runtime terminates, suspends and resumes an application's child
// processes with these, from the worker thread or from its timer thread.
// Threads: every call builds and discards its own process table; any thread may call.
#ifndef HAVREL_LIB_PROC_CONTROL_H
#define HAVREL_LIB_PROC_CONTROL_H

#include <vector>

// All descendants of `pid` (not `pid` itself), depth first, each before its own descendants.
// Empty when the process table cannot be read.
void get_descendants(int pid, std::vector<int>& pids);
void get_descendants(int pid, std::vector<int>& pids, const char* proc_root);
// True as soon as waitpid(no-hang) succeeds for one of them (a running child of this process,
// or one that has just ended, which this call reaps). Only direct children can pass.
bool any_process_exists(std::vector<int>& pids);
// SIGTERM to each.
void kill_all(std::vector<int>& pids);
// Terminates this process's descendants. child_pid 0: SIGTERM to each, no waiting. Otherwise
// SIGTERM to child_pid, up to 10 one-second waits (process clock) for the descendants to go,
// then SIGTERM to those left and to any that appeared meanwhile.
void kill_descendants(int child_pid);
// SIGCONT (resume) or SIGSTOP to every descendant of this process. Without the heap (the
// listing below).
void suspend_or_resume_descendants(bool resume);
// The same signal to one process; the result of kill().
int suspend_or_resume_process(int pid, bool resume);

// ---- Without the heap. The runtime's timer thread must never wait on a lock that a worker
// held still by the runtime may own, the heap's among them: these read the process table with
// plain system calls into fixed buffers (no heap, no stdio, no locks).

// One process of such a listing: its id, its parent and its start time (clock ticks since
// boot), which tells it apart from a later process that got the same id.
struct PROC_LINK {
    int pid;
    int ppid;
    unsigned long long start_time;
};
// At most this many descendants are handled by the calls below; more are not seen.
#define MAX_RAW_DESCENDANTS 256
// The descendants of `pid` (not `pid` itself), at most `capacity` of them, into `out`.
// Returns their number, or -1 when the process table cannot be read.
int find_descendants_raw(int pid, PROC_LINK* out, int capacity, const char* proc_root = "/proc");
// Whether the listed process still runs: the same process (same start time), not a zombie.
bool link_alive(const PROC_LINK& link, const char* proc_root = "/proc");
// The runtime's end of an application's child processes: SIGTERM and then SIGCONT to every
// descendant (a stopped process keeps a SIGTERM pending for ever), then, after at most
// `grace` seconds (process clock) of waiting for them to go, SIGKILL to those left and to any
// descendant that appeared meanwhile.
void terminate_descendants(double grace);

#endif
