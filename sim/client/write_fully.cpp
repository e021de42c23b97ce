/*
 * Repeats write(2), moving past the bytes each call accepted, until none remain or one fails.
 */
#include "write_fully.h"

#include <errno.h>
#include <unistd.h>

bool write_fully(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
