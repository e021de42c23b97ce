#include "app_habits.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <thread>

namespace {

// The pipe ends testapp keeps open only to tell its helpers that it is still there.
void note_helper(pid_t pid) {
    FILE* f = fopen("pipe_helpers", "a");
    if (!f) return;
    fprintf(f, "%d\n", static_cast<int>(pid));
    fclose(f);
}

// Starts a helper holding one end of a new pipe and returns the other end (-1 on failure):
// the read end when `app_reads`, else the write end.
int start_pipe_helper(bool app_reads) {
    int data[2], life[2];
    if (pipe2(data, O_CLOEXEC) != 0) return -1;
    if (pipe2(life, O_CLOEXEC) != 0) {
        close(data[0]);
        close(data[1]);
        return -1;
    }
    int helper_end = app_reads ? data[1] : data[0];
    int app_end = app_reads ? data[0] : data[1];
    pid_t pid = fork();
    if (pid == 0) {
        // Only its two ends: a descriptor of testapp's (another helper's life pipe, above
        // all) kept open here would keep that helper alive after testapp.
        for (int fd = 3; fd < 1024; fd++) {
            if (fd != helper_end && fd != life[0]) close(fd);
        }
        char c;
        while (read(life[0], &c, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(life[0]);
    close(helper_end);
    if (pid < 0) {
        close(life[1]);
        close(app_end);
        return -1;
    }
    // life[1] stays open (and leaks on purpose) until testapp ends.
    note_helper(pid);
    return app_end;
}

void read_for_ever(FILE* f) {
    char line[256];
    while (fgets(line, sizeof(line), f)) {
    }
}

}  // namespace

bool start_reader_thread(const std::string& kind) {
    int fd = start_pipe_helper(true);
    if (fd < 0) return false;
    FILE* f;
    if (kind == "stdin") {
        if (dup2(fd, STDIN_FILENO) < 0) return false;
        close(fd);
        f = stdin;
    } else {
        f = fdopen(fd, "r");
        if (!f) return false;
    }
    std::thread(read_for_ever, f).detach();
    return true;
}

void write_own_file() {
    FILE* f = fopen("own.txt", "w");
    if (!f) return;
    setvbuf(f, nullptr, _IOFBF, BUFSIZ);
    fprintf(f, "%s\n", OWN_FILE_LINE);
}

bool fill_stuck_pipe() {
    int fd = start_pipe_helper(false);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "w");
    if (!f) return false;
    static char buffer[1 << 20];
    setvbuf(f, buffer, _IOFBF, sizeof(buffer));
    char line[1024];
    memset(line, 'x', sizeof(line) - 2);
    line[sizeof(line) - 2] = '\n';
    line[sizeof(line) - 1] = 0;
    for (int i = 0; i < 256; i++) fputs(line, f);
    return true;
}
