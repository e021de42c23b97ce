// Child processes for the benchmarks: a plain posix_spawn of a program with its output read
// to the end (the floor a tool run is measured against), and temporary directories.
#ifndef HAVREL_BENCH_PROCESS_H
#define HAVREL_BENCH_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

// Runs `args` (args[0] searched on PATH) with standard output and error on one pipe, reads
// it to its end and reaps the child: the least a tool run can cost. Returns the output.
inline std::string spawn_and_read(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (!(n < 0 && errno == EINTR)) {
                break;
            }
        }
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    return out;
}

inline int bench_remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class BENCH_DIR {
public:
    BENCH_DIR() {
        char tmpl[] = "/tmp/havrel_bench_XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    ~BENCH_DIR() {
        if (!dir.empty()) nftw(dir.c_str(), bench_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    BENCH_DIR(const BENCH_DIR&) = delete;
    BENCH_DIR& operator=(const BENCH_DIR&) = delete;
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

#endif
