// MFILE: a growable in-memory output file. Appends collect text in a heap buffer (always
// zero-terminated after `len` bytes); flush() writes it to the bound FILE in one fwrite and
// forces it to disk (fflush + fsync).
//
// Ownership: `buf` is owned (freed by the destructor and by close()); `f` is owned after open()
// and closed by close(). The destructor writes nothing (it closes a still open `f` without
// flushing). One thread at a time. Memory exhaustion while appending (or a total beyond
// INT_MAX bytes) ends the process with status 1 after one line on stderr.
#ifndef HAVREL_LIB_MFILE_H
#define HAVREL_LIB_MFILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
public:
    char* buf;  // collected text + terminating zero; null after close() or get_buf()
    int len;    // bytes collected
    FILE* f;    // written by flush(); null until open()

    // Largest formatted append (the formatting buffer): vprintf refuses output of this size.
    static const int VPRINTF_BUFSIZE = 100000;
    static const int INITIAL_SIZE = 65536;

    MFILE();
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens `path` with `mode` for flush(). Returns 0 or ERR_FOPEN.
    int open(const char* path, const char* mode);
    // Formatted append. Returns the formatted length, or -1 (nothing appended, three lines on
    // stderr) when it needs VPRINTF_BUFSIZE bytes or more or the format fails.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Appends size * nitems bytes; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends one byte; returns it.
    char _putchar(char c);
    // Appends a string (no newline added); returns its length.
    int puts(const char* str);
    // Writes all collected bytes to `f` and empties the buffer, whatever the outcome.
    // Returns 0 (data on disk), ERR_FWRITE (short write, or no file open), ERR_FFLUSH or
    // ERR_FSYNC.
    int flush();
    // Flushes (result ignored) and closes `f` when open, then frees `buf`. Returns 0.
    int close();
    // ftell of `f`, or -1 when no file is open.
    long tell() const;
    // Hands the buffer (malloc'ed, zero-terminated, may be null) and its length to the
    // caller, who must free() it. The MFILE is left with no buffer and length 0.
    void get_buf(char*& buffer, int& length);

private:
    // Makes room for n more bytes plus the terminator; `what` is the message on failure.
    void reserve(size_t n, const char* failure_message);
    void append(const void* data, size_t n, const char* failure_message);
};

#endif
