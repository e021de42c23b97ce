// Writing a whole buffer to a descriptor, resuming after signals and short writes.
#ifndef HAVREL_SIM_CLIENT_WRITE_FULLY_H
#define HAVREL_SIM_CLIENT_WRITE_FULLY_H

#include <cstddef>

// true when all `n` bytes were written; false (errno set) at the first failing write.
bool write_fully(int fd, const char* p, size_t n);

#endif
