/*
 * Moves whole buffers between memory and files with bare system calls, repeating them until the
 * transfer is complete, fails or fills the buffer.
 */
#include "raw_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

size_t raw_read_file(const char* path, char* buf, size_t capacity) {
    buf[0] = 0;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    size_t total = 0;
    // One read may return less than asked, so the loop goes on; the last byte stays reserved for
    // the terminator.
    while (total + 1 < capacity) {
        ssize_t r = read(fd, buf + total, capacity - 1 - total);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        total += static_cast<size_t>(r);
    }
    close(fd);
    buf[total] = 0;
    return total;
}

void raw_write_all(int fd, const char* text, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}
