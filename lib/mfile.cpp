/*
 * Collects output in a growing memory buffer and writes it to a file only on flush or close. The
 * printing and writing methods end in append, which has reserve make room first. While buf is not
 * null it has room for len characters and a final zero; close and get_buf leave it null, and open
 * or the next append allocates it again. Without an open stream the text can be fetched with
 * get_buf. Running out of memory ends the process.
 */
#include "mfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

MFILE::MFILE() : buf(static_cast<char*>(malloc(INITIAL_SIZE))), len(0), f(nullptr) {
    if (!buf) {
        fprintf(stderr, "ERROR: malloc() failed in MFILE::MFILE()\n");
        exit(1);
    }
    buf[0] = 0;
}

MFILE::~MFILE() {
    // Nothing is written here; the stream is only closed so that it does not leak.
    if (f) fclose(f);
    free(buf);
}

// Text appended before this call stays in the buffer and goes to the new file at the next flush.
int MFILE::open(const char* path, const char* mode) {
    f = zelto_fopen(path, mode);
    if (!f) return ERR_FOPEN;
    if (!buf) {
        buf = static_cast<char*>(malloc(INITIAL_SIZE));
        if (!buf) {
            fprintf(stderr, "ERROR: malloc() failed in MFILE::open()\n");
            exit(1);
        }
        buf[0] = 0;
        len = 0;
    }
    return 0;
}

void MFILE::reserve(size_t n, const char* failure_message) {
    // len is an int: a length it cannot hold is treated like a failed allocation.
    if (n > static_cast<size_t>(2147483647 - 1 - len)) {
        fputs(failure_message, stderr);
        exit(1);
    }
    // The extra byte is for the final zero. The test above allows for it: with len 100, n may be
    // at most 2147483546, which makes need 2147483647.
    size_t need = static_cast<size_t>(len) + n + 1;
    char* p;
    if (buf) {
        p = static_cast<char*>(realloc(buf, need));
    } else {
        p = static_cast<char*>(malloc(need > INITIAL_SIZE ? need : INITIAL_SIZE));
    }
    if (!p) {
        fputs(failure_message, stderr);
        exit(1);
    }
    buf = p;
}

void MFILE::append(const void* data, size_t n, const char* failure_message) {
    reserve(n, failure_message);
    memcpy(buf + len, data, n);
    len += static_cast<int>(n);
    buf[len] = 0;
}

int MFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MFILE::vprintf(const char* format, va_list args) {
    // Most appends are one short line: format on the stack, and only a long text takes a
    // heap buffer (a 100000-byte stack buffer would not fit small thread stacks).
    char small[1024];
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy.
    va_list again;
    va_copy(again, args);
    int k = vsnprintf(small, sizeof(small), format, args);
    if (k < 0 || k >= VPRINTF_BUFSIZE) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, VPRINTF_BUFSIZE);
        return -1;
    }
    const char* text = small;
    char* big = nullptr;
    // 1023 characters fit in small with their zero; 1024 do not and are formatted again into 1025
    // bytes.
    if (static_cast<size_t>(k) >= sizeof(small)) {
        big = static_cast<char*>(malloc(static_cast<size_t>(k) + 1));
        if (!big) {
            fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
            exit(1);
        }
        vsnprintf(big, static_cast<size_t>(k) + 1, format, again);
        text = big;
    }
    va_end(again);
    // strlen, not k: the appended text stops at an embedded zero byte.
    size_t n = strlen(text);
    char message[128];
    snprintf(message, sizeof(message), "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n",
             len, static_cast<int>(n));
    append(text, n, message);
    // Must follow append, because text may point into big until it has been copied.
    free(big);
    return k;
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    char message[128];
    snprintf(message, sizeof(message),
             "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len,
             static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
    // A product that wraps would copy less than was asked for. nitems is tested first to avoid a
    // division by zero.
    if (nitems && size > static_cast<size_t>(-1) / nitems) {
        fputs(message, stderr);
        exit(1);
    }
    append(ptr, size * nitems, message);
    return nitems;
}

char MFILE::_putchar(char c) {
    char message[128];
    snprintf(message, sizeof(message), "ERROR: realloc() failed in MFILE::_putchar(); len %d\n",
             len);
    append(&c, 1, message);
    return c;
}

// Unlike the standard puts, this adds no newline.
int MFILE::puts(const char* str) {
    size_t n = strlen(str);
    char message[128];
    snprintf(message, sizeof(message), "ERROR: realloc() failed in MFILE::puts() len %d n %d\n",
             len, static_cast<int>(n));
    append(str, n, message);
    return static_cast<int>(n);
}

int MFILE::flush() {
    // Without a stream the text is lost here, so it has to be taken with get_buf beforehand.
    if (!f) {
        len = 0;
        if (buf) buf[0] = 0;
        return ERR_FWRITE;
    }
    size_t n = static_cast<size_t>(len);
    size_t written = n ? fwrite(buf, 1, n, f) : 0;
    // The text is dropped whatever happened: a retry would duplicate what did get written.
    len = 0;
    if (buf) buf[0] = 0;
    if (written != n) return ERR_FWRITE;
    // fflush hands the stdio buffer to the system before fsync asks for it to reach the device; in
    // the other order fsync would miss data still held by stdio.
    if (fflush(f)) return ERR_FFLUSH;
    int rc;
    do {
        rc = fsync(fileno(f));
    } while (rc && errno == EINTR);
    if (rc) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (f) {
        // The result is not passed on, so a caller that needs to know whether the text was written
        // calls flush itself before close.
        flush();
        fclose(f);
        f = nullptr;
    }
    free(buf);
    buf = nullptr;
    return 0;
}

// Text still in buf is not counted: after 50 characters appended to a new, empty file this gives 0
// until flush.
long MFILE::tell() const { return f ? ftell(f) : -1; }

// The buffer now belongs to the caller, who releases it with free. Dropping the pointer keeps the
// destructor and later appends away from it; a second call in a row yields null and length 0.
void MFILE::get_buf(char*& buffer, int& length) {
    buffer = buf;
    length = len;
    buf = nullptr;
    len = 0;
}
