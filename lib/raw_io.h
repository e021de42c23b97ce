// File reading and writing with plain system calls only: no stdio, no heap, no locks, so
// usable inside signal handlers (the crash report) and for the small files under /proc.
// Both go on after EINTR. Any thread may call them.
#ifndef HAVREL_LIB_RAW_IO_H
#define HAVREL_LIB_RAW_IO_H

#include <stddef.h>

// Reads at most capacity - 1 bytes of the file into buf and terminates them (capacity must be
// at least 1). Returns the byte count; 0 (buf "") when the file cannot be opened or is empty.
size_t raw_read_file(const char* path, char* buf, size_t capacity);
// Writes all n bytes to fd; stops quietly on an error other than EINTR.
void raw_write_all(int fd, const char* text, size_t n);

#endif
