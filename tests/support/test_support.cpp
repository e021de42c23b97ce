/*
 * Gives tests their common tools: temporary directories, small file helpers, process checks, a
 * bounded poll and ways to run programs. Programs are started with posix_spawn and awaited through
 * wait_exit_status, which reduces their end to an exit status or -1. A test binary can also start
 * itself: CHILD_MODE objects register functions by name, child_command builds the command line,
 * and run_child_mode_if_asked picks the function in the new process. That check has to come before
 * the tests are run, as its result tells whether this is an ordinary test run.
 */
#include "test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

TEMP_DIR::TEMP_DIR() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/havrel-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
    // closing null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

TEMP_DIR::~TEMP_DIR() {
    // The variable need only exist; even an empty value keeps the directories.
    if (getenv("HAVREL_KEEP_TEST_DIRS")) return;
    remove_tree(dir);
}

std::string TEMP_DIR::file(const std::string& name) const { return dir + "/" + name; }

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is unlinked and its target
    // stays untouched.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A directory that a test left without read or write permission could not be emptied
        // otherwise.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the content and reports no failure. The parent directory must exist.
void write_text(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Because of lstat a symbolic link counts as present even when its target is missing.
bool file_present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string unit_data_path(const std::string& name) {
    return std::string(HAVREL_UNIT_DATA_DIR) + "/" + name;
}

char process_state(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the program name, which stands in parentheses and may itself contain one,
    // hence the search from the end. In "42 (a) b) S 1" the last one is followed by a blank and
    // then S.
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

// A zombie counts as gone: it has ended and just waits to be reaped by its parent.
bool process_gone(int pid) {
    char s = process_state(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

bool wait_until(const std::function<bool()>& condition, double timeout) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (condition()) return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double spent = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        // One last try after the timeout covers a condition that came true during the final sleep.
        // The condition is thus called at least once, even with a timeout of 0.
        if (spent > timeout) return condition();
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

namespace {
std::map<std::string, CHILD_MODE::FUNCTION>& child_modes() {
    // Created on first use, because CHILD_MODE objects in other source files may be constructed
    // before this file's own statics.
    static std::map<std::string, CHILD_MODE::FUNCTION> modes;
    return modes;
}
}  // namespace

CHILD_MODE::CHILD_MODE(const char* name, FUNCTION function) { child_modes()[name] = function; }

std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) return "";
    // readlink adds no closing null; the call above left one byte free for it.
    buf[n] = 0;
    return buf;
}

std::vector<std::string> child_command(const std::string& mode,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> argv = {self_exe(), "--child", mode};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs a child mode when asked to; returns -1 when this is an ordinary test run.
int run_child_mode_if_asked(int argc, char** argv) {
    if (argc < 3 || strcmp(argv[1], "--child") != 0) return -1;
    auto it = child_modes().find(argv[2]);
    if (it == child_modes().end()) return 127;
    // The function sees the mode name as argv[0]. For "--child fd-closed 5" argc goes from 4 to 2
    // and argv[1] is "5".
    return it->second(argc - 2, argv + 2);
}

int spawn_command(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) return -1;
    return pid;
}

// Accepts the -1 of a failed spawn_command, so run_command needs no check of its own. Death by a
// signal gives -1 too.
int wait_exit_status(int pid) {
    if (pid <= 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_command(const std::vector<std::string>& args) { return wait_exit_status(spawn_command(args)); }

// Output goes to files instead of pipes, so a program that writes much cannot block on a full
// pipe. There is no time limit: the call lasts as long as the program.
PROGRAM_RUN run_program(const std::vector<std::string>& args, const PROGRAM_OPTIONS& options) {
    TEMP_DIR outputs;
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<std::string> settings = options.env;
    std::vector<char*> envp;
    for (std::string& s : settings) envp.push_back(&s[0]);
    for (char** e = environ; *e; e++) {
        std::string name(*e, strcspn(*e, "="));
        bool replaced = false;
        for (const std::string& s : options.env) {
            // Including the = in the comparison keeps TMP in the environment when the options set
            // TMPDIR.
            replaced = replaced || s.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputs.file("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.join_stderr) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, outputs.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
    PROGRAM_RUN r;
    pid_t pid;
    // posix_spawnp searches the PATH of the calling process, so a PATH in options.env reaches the
    // program but does not affect where it is found.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        r.status = wait_exit_status(pid);
        r.out = read_text(outputs.file("out"));
        r.err = read_text(outputs.file("err"));
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// Exits with 0 when the descriptor given as first argument is not open in the new process, which
// shows that it was not inherited.
static CHILD_MODE child_fd_closed("fd-closed", [](int, char** argv) {
    return fcntl(atoi(argv[1]), F_GETFD) < 0 ? 0 : 1;
});

TEXT_PARSER::TEXT_PARSER(const std::string& t) : text(t), xp(&mf) {
    // The text has to be in place before next_tag is called, since xp reads through mf.
    mf.init_buf_read(text.c_str());
    xp.next_tag();
}
