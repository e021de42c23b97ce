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
// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);
// The same signal to one process; the result of kill().
int suspend_or_resume_process(int pid, bool resume);

#endif
