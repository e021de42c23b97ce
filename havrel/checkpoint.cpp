#include "checkpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "guest_file.h"
#include "msg_prefix.h"
#include "vbox.h"

namespace {

const char* const CHECKPOINT_TEMPORARY = CHECKPOINT_FILENAME ".tmp";

std::string format_line(double elapsed_time, double cpu_time, int pf_host_port,
                        int rd_host_port) {
    const char* format = "%f %f %d %d\n";
    int n = snprintf(nullptr, 0, format, elapsed_time, cpu_time, pf_host_port, rd_host_port);
    if (n < 0) return std::string();
    std::string line(static_cast<size_t>(n) + 1, '\0');
    snprintf(&line[0], line.size(), format, elapsed_time, cpu_time, pf_host_port, rd_host_port);
    line.resize(static_cast<size_t>(n));
    return line;
}

int write_whole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fsync_retrying(int fd) {
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

int checkpoint_failure(const char* step, int err, int code) {
    unlink(CHECKPOINT_TEMPORARY);
    char buf[256];
    havrel_log("%s Can't write checkpoint file: %s failed (%s). The previous checkpoint is kept.\n",
               havrel_msg_prefix(buf, sizeof(buf)), step, strerror(err));
    return code;
}

int unreadable_checkpoint(const char* step, const char* why, int code) {
    char buf[256];
    havrel_log("%s Can't read checkpoint file: %s failed (%s). The file is left as it is.\n",
               havrel_msg_prefix(buf, sizeof(buf)), step, why);
    return code;
}

// Reads a decimal number that must be followed by a blank, a line feed or the end.
bool number_token(const char*& p, double& value) {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') return false;
    char* end = nullptr;
    errno = 0;
    value = strtod(p, &end);
    if (end == p || errno == ERANGE) return false;
    if (*end != ' ' && *end != '\n' && *end != '\0') return false;
    p = end;
    return true;
}

bool port_value(double v, int& port) {
    if (!(v >= 0 && v <= 65535) || v != floor(v)) return false;
    port = static_cast<int>(v);
    return true;
}

}  // namespace

const char* parse_checkpoint_line(const std::string& text, double& elapsed_time, double& cpu_time,
                                  int& pf_host_port, int& rd_host_port) {
    if (text.find('\0') != std::string::npos) return "it holds a zero byte";
    size_t newline = text.find('\n');
    if (newline != std::string::npos && newline + 1 != text.size()) return "it holds more than one line";
    double v[4];
    const char* p = text.c_str();
    for (double& value : v) {
        if (!number_token(p, value)) return "it does not hold four numbers";
    }
    while (*p == ' ') ++p;
    if (*p == '\n') ++p;
    if (*p != '\0') return "it holds more than four values";
    if (!isfinite(v[0]) || !isfinite(v[1])) return "a time is not a finite number";
    if (v[0] < 0 || v[1] < 0) return "a time is negative";
    int pf = 0, rd = 0;
    if (!port_value(v[2], pf) || !port_value(v[3], rd)) return "a port is not a number from 0 to 65535";
    elapsed_time = v[0];
    cpu_time = v[1];
    pf_host_port = pf;
    rd_host_port = rd;
    return nullptr;
}

int write_checkpoint(double elapsed_time, double cpu_time, VBOX_VM& vm) {
    std::string line = format_line(elapsed_time, cpu_time, vm.pf_host_port, vm.rd_host_port);
    if (line.empty()) return checkpoint_failure("formatting", EINVAL, ERR_FWRITE);

    // A temporary file left by a crash in the middle of an earlier write is simply replaced.
    unlink(CHECKPOINT_TEMPORARY);
    int fd;
    do {
        fd = open(CHECKPOINT_TEMPORARY, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return checkpoint_failure("open", errno, ERR_FOPEN);
    if (write_whole(fd, line) != 0) {
        int err = errno;
        close(fd);
        return checkpoint_failure("write", err, ERR_FWRITE);
    }
    if (fsync_retrying(fd) != 0) {
        int err = errno;
        close(fd);
        return checkpoint_failure("fsync", err, ERR_FSYNC);
    }
    // close can report a delayed write error; EINTR leaves the descriptor closed on this
    // platform and the data is already on disk after fsync.
    if (close(fd) != 0 && errno != EINTR) return checkpoint_failure("close", errno, ERR_FWRITE);
    if (rename(CHECKPOINT_TEMPORARY, CHECKPOINT_FILENAME) != 0) {
        return checkpoint_failure("rename", errno, ERR_RENAME);
    }

    // Makes the rename itself survive a power loss.
    int dir_fd;
    do {
        dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir_fd < 0 && errno == EINTR);
    if (dir_fd < 0) return 0;
    int r = fsync_retrying(dir_fd);
    int err = errno;
    close(dir_fd);
    // Some file systems cannot sync a directory (EINVAL); the new file is in place anyway.
    if (r != 0 && err != EINVAL) {
        char buf[256];
        havrel_log("%s Can't sync the slot directory after writing the checkpoint: %s\n",
                   havrel_msg_prefix(buf, sizeof(buf)), strerror(err));
        return ERR_FSYNC;
    }
    return 0;
}

int read_checkpoint(double& elapsed_time, double& cpu_time, VBOX_VM& vm) {
    elapsed_time = 0;
    cpu_time = 0;
    vm.pf_host_port = 0;
    vm.rd_host_port = 0;
    int fd = open_regular_file(CHECKPOINT_FILENAME, O_RDONLY, 0);
    if (fd < 0) {
        // Only a file that is not there means there is no checkpoint. Anything else (an I/O
        // error, no descriptor left, something else under the name) may hide a good one.
        if (errno == ENOENT) return 0;
        // open_regular_file's answer for a FIFO, a device or a socket.
        const char* why = errno == EINVAL ? "not a regular file" : strerror(errno);
        return unreadable_checkpoint("open", why, ERR_FOPEN);
    }
    // One line of four numbers is far shorter; more means the file is not ours.
    char text[CHECKPOINT_MAX_BYTES + 1];
    size_t n = 0;
    while (n < sizeof(text)) {
        ssize_t got = read(fd, text + n, sizeof(text) - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            close(fd);
            return unreadable_checkpoint("read", strerror(err), ERR_FREAD);
        }
        if (got == 0) break;
        n += static_cast<size_t>(got);
    }
    close(fd);
    double et = 0, ct = 0;
    int pf = 0, rd = 0;
    const char* why = n > CHECKPOINT_MAX_BYTES
                          ? "it is too long"
                          : parse_checkpoint_line(std::string(text, n), et, ct, pf, rd);
    if (why) {
        char buf[256];
        havrel_log("%s Checkpoint file ignored (%s); the job starts without a checkpoint.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), why);
        return 0;
    }
    elapsed_time = et;
    cpu_time = ct;
    vm.pf_host_port = pf;
    vm.rd_host_port = rd;
    return 0;
}

void read_fraction_done(double& fraction_done, VBOX_VM& vm) {
    GUEST_FILE file;
    if (file.open(vm.fraction_done_filename) != 0) return;
    std::string tail;
    if (file.read_tail(tail, 32) != 0) return;

    // Pieces of at most 255 characters, as a line reader with a 256-byte buffer gives them.
    double value = 0;
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t newline = tail.find('\n', pos);
        size_t end = newline == std::string::npos ? tail.size() : newline + 1;
        if (end - pos > 255) end = pos + 255;
        std::string piece = tail.substr(pos, end - pos);
        pos = end;
        double v;
        // A NaN would slip through the clamp below and reach the client as progress.
        if (sscanf(piece.c_str(), "%lf", &v) == 1 && !isnan(v)) value = v;
    }
    if (value > 1) value = 1;
    if (value < 0) value = 0;
    fraction_done = value;
}
