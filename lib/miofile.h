// MIOFILE: one stream interface over a FILE, a growable MFILE, or a caller's fixed buffer
// (read or write). The XML parser reads through it; record writers print through it.
//
// Nothing is owned: the caller opens and closes what the MIOFILE wraps, and keeps it alive
// while the MIOFILE is used. Exactly one init_* call selects the mode. One thread at a time.
// In file mode every byte is taken from the FILE itself (fgetc), never read ahead, so code
// that continues on the same FILE (fgets, fread) sees exactly what the reader has not consumed.
#ifndef HAVREL_LIB_MIOFILE_H
#define HAVREL_LIB_MIOFILE_H

#include <cstdarg>
#include <cstdio>

class MFILE;

class MIOFILE {
public:
    MFILE* mf;         // memory-output mode
    char* wbuf;        // buffer-output mode: caller's buffer of `wlen` bytes
    int wlen;
    const char* rbuf;  // buffer-input mode: read position in a zero-terminated string
    FILE* f;           // file mode (read or write)

    MIOFILE();
    ~MIOFILE();

    void init_mfile(MFILE* mfile);
    void init_file(FILE* file);
    void init_buf_read(const char* str);
    // Also sets the buffer to "". `capacity` includes the terminating zero.
    void init_buf_write(char* buffer, int capacity);

    // Formatted output to the selected target. In buffer-output mode output beyond the
    // capacity is cut off and the buffer stays terminated. Returns the underlying printf's
    // result (the untruncated length in buffer mode); -1 when no output mode is selected.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Reads one line into `buf` (at most capacity - 1 bytes, terminated). In buffer-input mode
    // only newline-terminated lines are returned; a line longer than the buffer is cut and
    // the rest of it skipped. Returns `buf`, or null at end of input.
    char* fgets(char* buf, int capacity);
    // Pushes back the byte last read by _getc. Returns it.
    int _ungetc(int c);
    // File mode: the FILE's end-of-file indicator. Other modes: always true.
    bool eof();

    // The next byte (0..255), or EOF at end of input. In buffer-input mode the terminating
    // zero is end of input and the position does not move past it.
    int _getc() {
        if (f) return fgetc(f);
        if (!rbuf || !*rbuf) return EOF;
        return static_cast<unsigned char>(*rbuf++);
    }
};

#endif
