/*
 * Gives a test its own VirtualBox home and runs the VBoxManage found on PATH against it. SIM_HOME
 * changes VBOX_USER_HOME and PATH for the whole process, and the children started here inherit
 * both, so it must exist before the first command. vbm() and the helpers built on it wait for the
 * command and collect its output, while spawn_vboxmanage() leaves a running child that
 * finish_vboxmanage() has to reap. The destructor kills the VMs still recorded in the home and
 * puts the variables back.
 */
#include "sim_home.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace {

// `present` tells an unset variable from an empty one, so that the destructor can unset what was
// not there before.
std::string env_or_empty(const char* name, bool& present) {
    const char* v = getenv(name);
    present = v != nullptr;
    return v ? v : "";
}

// Monotonic seconds for deadlines, which a change of the system clock must not move.
double mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string field(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    // The "=" is part of the comparison and it starts at column 0, so key "pid" finds "pid=12" but
    // not "ppid=12" or "pid_file=x". Without a match the result is empty, which kill_vms() reads
    // as pid 0 and skips.
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

}  // namespace

std::string sim_bin_dir() {
    const char* env = getenv("HAVREL_SIM_BIN_DIR");
    if (env && *env) return env;
    return HAVREL_SIM_BIN_DIR;
}

// The old values must be saved before setenv() replaces them. Objects whose lifetimes overlap have
// to be destroyed in reverse order, or the wrong values are restored.
SIM_HOME::SIM_HOME(const std::string& dir) : home(dir + "/vbox-home") {
    mkdir(home.c_str(), 0755);
    old_home = env_or_empty("VBOX_USER_HOME", had_home);
    old_path = env_or_empty("PATH", had_path);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    std::string path = sim_bin_dir() + (had_path && !old_path.empty() ? ":" + old_path : "");
    setenv("PATH", path.c_str(), 1);
}

SIM_HOME::~SIM_HOME() {
    kill_vms();
    if (had_home) setenv("VBOX_USER_HOME", old_home.c_str(), 1);
    else unsetenv("VBOX_USER_HOME");
    if (had_path) setenv("PATH", old_path.c_str(), 1);
    else unsetenv("PATH");
}

// Rewrites the file with the line added at the end; set_faults() replaces the earlier lines
// instead.
void SIM_HOME::add_fault(const std::string& line) const { write_text(file("sim-faults"), faults() + line + "\n"); }

void SIM_HOME::set_faults(const std::string& text) const { write_text(file("sim-faults"), text); }

std::string SIM_HOME::faults() const { return read_text(file("sim-faults")); }

std::vector<std::vector<std::string>> SIM_HOME::argv_log() const { return parse_argv_log(read_text(file("sim-argv.log"))); }

void SIM_HOME::kill_vms() const {
    // The running-state files name each VM's process and its start time (against pid reuse).
    std::string dir = file("sim-run");
    std::vector<std::string> entries;
    if (auto* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') entries.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& name : entries) {
        std::string text = read_text(dir + "/" + name);
        long pid = atol(field(text, "pid").c_str());
        std::string ticks = field(text, "start_ticks");
        if (pid <= 0) continue;
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself contain blanks or ")", so the
        // fields are counted from the last ")". A process that is gone gives no ")" and is
        // skipped.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(close_paren + 1));
        std::vector<std::string> f;
        std::string w;
        while (rest >> w) f.push_back(w);
        // f[0] is field 3 of the stat line, the process state, so f[19] is field 22, the start
        // time in clock ticks. If it differs from the recorded one, the pid now belongs to another
        // process and must not be killed.
        if (f.size() < 20 || f[19] != ticks) continue;
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

void write_guest_script(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_text(path, text);
}

// Takes the quoted strings between the first "[" of a line and the closing "]": a line ending in
// ["-q","list"] gives {"-q", "list"}. Lines without "[" are skipped, and [] gives an empty run.
std::vector<std::vector<std::string>> parse_argv_log(const std::string& text) {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> args;
        size_t i = line.find('[');
        if (i == std::string::npos) continue;
        i++;
        while (i < line.size() && line[i] != ']') {
            if (line[i] != '"') {
                i++;
                continue;
            }
            std::string s;
            // Reading up to the closing quote keeps a "]" or a comma inside an argument from
            // ending it. Escapes not listed below, such as \" and \\, stand for the character
            // itself.
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] != '\\' || i + 1 >= line.size()) {
                    s += line[i];
                    continue;
                }
                char e = line[++i];
                if (e == 'n') s += '\n';
                else if (e == 't') s += '\t';
                else if (e == 'r') s += '\r';
                else if (e == 'u' && i + 4 < line.size()) {
                    s += static_cast<char>(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                    i += 4;
                } else s += e;
            }
            args.push_back(s);
            i++;
        }
        runs.push_back(args);
    }
    return runs;
}

namespace {

// In a child process: replaces it with VBoxManage found on PATH.
void exec_vboxmanage(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("VBoxManage"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("VBoxManage", argv.data());
    // Reached only if execvp() failed. _exit() leaves out the exit handlers and stdio buffers
    // copied from the test process; the caller sees status 127.
    _exit(127);
}

}  // namespace

VBM_RESULT run_vboxmanage(const std::vector<std::string>& args, double timeout) {
    VBM_RESULT r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        exec_vboxmanage(args);
    }
    // The parent must give up its write end, or read() would not report the end of the output
    // after the child has closed its own.
    close(fds[1]);
    double deadline = mono() + timeout;
    char buf[4096];
    for (;;) {
        double left = deadline - mono();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the wait is 1 ms, not a busy loop of
        // zero waits.
        int n = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the deadline check above, which kills the child.
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run that outlasted the deadline reports -1 even if it exited by itself.
    r.status = WIFEXITED(status) && mono() <= deadline ? WEXITSTATUS(status) : -1;
    return r;
}

VBM_RESULT vbm(const std::vector<std::string>& args, double timeout) {
    std::vector<std::string> all = {"-q"};
    all.insert(all.end(), args.begin(), args.end());
    return run_vboxmanage(all, timeout);
}

int spawn_vboxmanage(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        exec_vboxmanage(args);
    }
    // A failed fork() returns -1 to the caller.
    return static_cast<int>(pid);
}

// Polls every 5 ms for the child's end. A result of -1 stands for death by a signal, a failed wait
// or a timeout, after which the child has been killed and reaped.
int finish_vboxmanage(int pid, double timeout) {
    double deadline = mono() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (mono() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        poll(nullptr, 0, 5);
    }
}

std::string vm_state_of(const std::string& vm) {
    VBM_RESULT r = vbm({"showvminfo", vm, "--machinereadable"});
    // The leading line feed ties the match to the start of a line. The pattern has 10 characters,
    // so p + 10 is the first one of the state name.
    size_t p = r.output.find("\nVMState=\"");
    if (p == std::string::npos) return "";
    p += 10;
    return r.output.substr(p, r.output.find('"', p) - p);
}

std::string create_sim_vm(const std::string& dir, const std::string& name, const std::vector<std::string>& script) {
    std::string disk = dir + "/" + name + ".vdi";
    // The disk image is simply the guest script as text, and it must exist before storageattach
    // names it.
    write_guest_script(disk, script);
    mkdir((dir + "/shared").c_str(), 0755);
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", name, "--basefolder", dir, "--ostype", "Linux26", "--register"},
        {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4", "--hostiocache",
         "off"},
        {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type", "hdd",
         "--setuuid", "", "--medium", disk},
        {"sharedfolder", "add", name, "--name", "shared", "--hostpath", dir + "/shared"},
    };
    // The order matters: the VM is registered before it is changed, and the controller is added
    // before the disk is attached to it. The first failure ends the sequence and its output is
    // returned; an empty result means success.
    for (const auto& step : steps) {
        VBM_RESULT r = vbm(step);
        if (r.status != 0) return r.output.empty() ? "failed: " + step[0] : r.output;
    }
    return "";
}

std::string sim_vm_log(const std::string& dir, const std::string& name) {
    return read_text(dir + "/" + name + "/Logs/VBox.log");
}

bool wait_vm_state(const std::string& vm, const std::string& state, double timeout) {
    // Each poll runs a full showvminfo. An empty `state` matches when the output has no VMState
    // line.
    return wait_until([&] { return vm_state_of(vm) == state; }, timeout);
}
