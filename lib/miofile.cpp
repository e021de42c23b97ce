/*
 * Routes output and line reads to whichever target an init call stored. Output tries the MFILE
 * first, then the FILE, then the caller's buffer; input tries the FILE before the string. Each
 * init call sets its own target and clears no other, so this order decides if two are set.
 */
#include "miofile.h"

#include <cstring>

#include "mfile.h"

MIOFILE::MIOFILE() : mf(nullptr), wbuf(nullptr), wlen(0), rbuf(nullptr), f(nullptr) {}

MIOFILE::~MIOFILE() {}

void MIOFILE::init_mfile(MFILE* mfile) { mf = mfile; }

void MIOFILE::init_file(FILE* file) { f = file; }

void MIOFILE::init_buf_read(const char* str) { rbuf = str; }

void MIOFILE::init_buf_write(char* buffer, int capacity) {
    wbuf = buffer;
    wlen = capacity;
    if (wbuf && wlen > 0) wbuf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int k = vprintf(format, args);
    va_end(args);
    return k;
}

int MIOFILE::vprintf(const char* format, va_list args) {
    if (mf) return mf->vprintf(format, args);
    if (f) return vfprintf(f, format, args);
    if (!wbuf || wlen <= 0) return -1;
    // The end of the text is searched for on each call, so calls append. With wlen 10 and "abc"
    // present, used is 3 and vsnprintf gets 7 bytes: six characters and the zero.
    size_t used = strnlen(wbuf, static_cast<size_t>(wlen));
    // A buffer the caller filled to the brim without a terminator takes nothing more.
    if (used >= static_cast<size_t>(wlen)) return 0;
    return vsnprintf(wbuf + used, static_cast<size_t>(wlen) - used, format, args);
}

char* MIOFILE::fgets(char* buf, int capacity) {
    if (f) return ::fgets(buf, capacity, f);
    if (!rbuf || capacity <= 0) return nullptr;
    const char* nl = strchr(rbuf, '\n');
    if (!nl) return nullptr;
    size_t line = static_cast<size_t>(nl - rbuf) + 1;
    size_t n = line < static_cast<size_t>(capacity - 1) ? line : static_cast<size_t>(capacity - 1);
    memcpy(buf, rbuf, n);
    buf[n] = 0;
    // Moves by the whole line, not by n: "abcdef\n" with capacity 4 returns "abc" and advances 7
    // bytes.
    rbuf += line;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (f) return ungetc(c, f);
    // Pushing back EOF means nothing, as with ungetc; the end position was never passed.
    if (rbuf && c != EOF) rbuf--;
    return c;
}

bool MIOFILE::eof() {
    if (f) return feof(f) != 0;
    return true;
}
