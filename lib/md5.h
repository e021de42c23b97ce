// MD5 message digest (RFC 1321), incremental. A plain value; no allocation, no shared state.
#ifndef HAVREL_LIB_MD5_H
#define HAVREL_LIB_MD5_H

#include <stdint.h>

struct md5_state {
    uint32_t count[2];  // bits taken in so far, low word first
    uint32_t abcd[4];   // chaining values A, B, C, D
    unsigned char buf[64];  // input not yet processed
};

void md5_init(md5_state* pms);
// Takes in nbytes (0 or more) of data.
void md5_append(md5_state* pms, const unsigned char* data, int nbytes);
// Appends the trailer and writes the 16-byte digest; the state must be initialised again
// before further use.
void md5_finish(md5_state* pms, unsigned char digest[16]);

#endif
