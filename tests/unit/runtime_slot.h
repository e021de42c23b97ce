// Test helpers for the client runtime: a slot directory made current for the test, the
// client's side of the message block (a real "zelto_mmap_file" mapped by the test), standard
// error caught in the slot's "stderr.txt", the runtime and diagnostics reset before and after,
// and child processes run in the slot.
//
// One RUNTIME_SLOT at a time per process (the runtime and the current directory are
// process-wide). Header-only: included by the runtime's unit tests.
#ifndef HAVREL_TESTS_UNIT_RUNTIME_SLOT_H
#define HAVREL_TESTS_UNIT_RUNTIME_SLOT_H

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diagnostics.h"
#include "runtime_state.h"
#include "shmem.h"
#include "test_support.h"
#include "zelto_api.h"

class RUNTIME_SLOT {
public:
    // With `with_block`, init data naming the mapped file (shm key -1) plus `init_extra`
    // elements, and the 8192-byte "zelto_mmap_file"; without, an empty slot.
    explicit RUNTIME_SLOT(bool with_block = true, const std::string& init_extra = "") {
        zelto_runtime::reset_for_test();
        diagnostics_reset_for_test();
        saved_stderr = dup(STDERR_FILENO);
        if (!getcwd(saved_cwd, sizeof(saved_cwd))) saved_cwd[0] = 0;
        if (chdir(dir.path().c_str()) != 0) abort();
        if (with_block) {
            write_init_data(init_extra);
            create_block();
        }
    }
    ~RUNTIME_SLOT() {
        zelto_runtime::reset_for_test();
        diagnostics_reset_for_test();
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
        }
        if (block) detach_shmem_mmap(block, sizeof(SHARED_BLOCK));
        if (saved_cwd[0] && chdir(saved_cwd) != 0) abort();
    }
    RUNTIME_SLOT(const RUNTIME_SLOT&) = delete;
    RUNTIME_SLOT& operator=(const RUNTIME_SLOT&) = delete;

    std::string path() const { return dir.path(); }
    std::string file(const std::string& name) const { return dir.file(name); }

    void write_init_data(const std::string& inner) {
        write_text(file("init_data.xml"),
                   "<app_init_data>\n<shm_key>-1</shm_key>\n" + inner + "</app_init_data>\n");
    }
    void create_block() {
        void* p = nullptr;
        if (create_shmem_mmap(file("zelto_mmap_file").c_str(), sizeof(SHARED_BLOCK), &p)) abort();
        block = static_cast<SHARED_BLOCK*>(p);
    }

    // What the runtime wrote to standard error (the slot's stderr.txt, once redirected).
    std::string stderr_text() const { return read_text(file("stderr.txt")); }

    // The client's side of the channels.
    bool send(MSG_CHANNEL& channel, const std::string& text) { return channel.send_msg(text.c_str()); }
    // Takes the waiting message; "" when none.
    std::string take(MSG_CHANNEL& channel) {
        char buf[MSG_CHANNEL_TEXT_SIZE];
        return channel.get_msg(buf) ? std::string(buf) : std::string();
    }

    SHARED_BLOCK* block = nullptr;

private:
    TEMP_DIR dir;
    int saved_stderr = -1;
    char saved_cwd[4096];
};

// Options as the wrapper sets them: main program, watch heartbeat, obey control messages.
inline ZELTO_OPTIONS wrapper_options() {
    ZELTO_OPTIONS opt;
    zelto_options_defaults(opt);
    opt.is_main_program = 1;
    opt.watch_heartbeat = 1;
    opt.obey_control_messages = 1;
    return opt;
}

// Runs zelto_timer_tick() n times.
inline void run_ticks(int n) {
    for (int i = 0; i < n; i++) zelto_timer_tick();
}

// Starts `argv` in directory `cwd`, standard error to <cwd>/child_stderr.txt unless the child
// redirects it itself. Returns the process id.
inline pid_t spawn_in(const std::string& cwd, const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int fd = open((cwd + "/child_stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits up to `bound` seconds for the child to end: its exit code, 1000 + the signal when a
// signal killed it, or -1 when it was still running (it is then killed).
inline int wait_child(pid_t pid, double bound) {
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return -2;
}

// Runs a child mode of this binary in `cwd` to its end.
inline int run_child(const std::string& cwd, const std::string& mode,
                     const std::vector<std::string>& args = {}, double bound = 20) {
    return wait_child(spawn_in(cwd, child_command(mode, args)), bound);
}

#endif
