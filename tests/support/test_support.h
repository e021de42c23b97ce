// Helpers shared by every test: temporary directories, files, child modes, bounded waits.
#ifndef HAVREL_TESTS_TEST_SUPPORT_H
#define HAVREL_TESTS_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end of the scope.
class TEMP_DIR {
public:
    TEMP_DIR();
    ~TEMP_DIR();
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;
    const std::string& path() const { return dir; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string dir;
};

// Removes a directory tree (no error if it is missing).
void remove_tree(const std::string& path);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& content);
bool file_present(const std::string& path);
// The names in a directory, without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> dir_entries(const std::string& dir);
// The contents of a fixture in tests/unit/data.
std::string unit_data_path(const std::string& name);

// Polls `condition` every 10 ms of real time until it holds or `timeout` seconds have passed.
bool wait_until(const std::function<bool()>& condition, double timeout);

// The state letter of a process from /proc ('R', 'S', 'T', 'Z'...), 0 when it is gone.
char process_state(int pid);
// Gone, or a zombie nobody reaped yet.
bool process_gone(int pid);

// Child modes: a test binary re-run as "<binary> --child <mode> args..." runs the registered
// function instead of the tests and exits with its result. Register with
//   static CHILD_MODE child_echo("echo", [](int argc, char** argv) { ...; return 0; });
// where argv[0] is the mode name and argv[1..] the arguments after it.
class CHILD_MODE {
public:
    using FUNCTION = int (*)(int argc, char** argv);
    CHILD_MODE(const char* name, FUNCTION function);
};
// The path of the running test binary.
std::string self_exe();
// Argument vector that re-runs this binary in a child mode.
std::vector<std::string> child_command(const std::string& mode,
                                       const std::vector<std::string>& args = {});

// Starts `args` (args[0] a path) as a child process; -1 when it cannot be started.
int spawn_command(const std::vector<std::string>& args);
// Waits (through EINTR) for a child and returns its exit status, or -1 if it did not exit.
int wait_exit_status(int pid);
// spawn_command, then wait_exit_status.
int run_command(const std::vector<std::string>& args);

// A program run to its end: how it exited and what it wrote.
struct PROGRAM_RUN {
    int status = -1;  // its exit status; -1 when it could not be started or did not exit
    std::string out;  // standard output (and standard error, when joined)
    std::string err;
};
struct PROGRAM_OPTIONS {
    std::string dir;               // working directory; empty: this process's
    std::vector<std::string> env;  // "NAME=value" settings over this process's environment
    bool join_stderr = false;      // standard error goes to `out`, in the order written
};
// Runs `args` without a shell (args[0] is looked up on PATH when it holds no slash), with
// standard input from /dev/null, and waits for it.
PROGRAM_RUN run_program(const std::vector<std::string>& args,
                        const PROGRAM_OPTIONS& options = PROGRAM_OPTIONS());
// The child mode "fd-closed <fd>" exits 0 when that descriptor is not open in the child (for
// tests that no descriptor leaks into programs we start).

// A parser over a text, already positioned on its first tag.
class TEXT_PARSER {
public:
    explicit TEXT_PARSER(const std::string& text);
    XML_PARSER& get() { return xp; }

private:
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
};

#endif
