/*
 * Computes MD5 digests from data that arrives in pieces. md5_init sets the starting values,
 * md5_append counts the input and passes full 64-byte blocks to process_block, keeping the rest in
 * buf, and md5_finish feeds padding and length through md5_append before reading the digest from
 * abcd. The calls must come in that order on one state, with as many appends as needed.
 */
#include "md5.h"

#include <string.h>

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the amounts in S run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void process_block(md5_state* pms, const unsigned char* block) {
    // Words are little-endian whatever the host's byte order.
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    }
    uint32_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words once in its own order; i = 17 gives 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + K[i] + x[g], S[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

}  // namespace

void md5_init(md5_state* pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
    memset(pms->buf, 0, sizeof(pms->buf));
}

void md5_append(md5_state* pms, const unsigned char* data, int nbytes) {
    if (nbytes <= 0) return;
    // The count is in bits, so this is the number of bytes waiting in buf. It must be taken before
    // the count grows.
    size_t offset = (pms->count[0] >> 3) & 63;
    uint32_t nbits = uint32_t(nbytes) << 3;
    // These are the bits that the shift by 3 pushes out of the low word: 536870912 bytes give
    // nbits 0 and add 1 to the high word.
    pms->count[1] += uint32_t(nbytes) >> 29;
    pms->count[0] += nbits;
    // An unsigned sum smaller than what was added has wrapped, which is the carry.
    if (pms->count[0] < nbits) pms->count[1]++;

    const unsigned char* p = data;
    size_t left = size_t(nbytes);
    if (offset) {
        // With 60 bytes waiting and 10 new ones, 4 complete the block and the other 6 end up at
        // the start of buf.
        size_t copy = offset + left > 64 ? 64 - offset : left;
        memcpy(pms->buf + offset, p, copy);
        if (offset + copy < 64) return;
        p += copy;
        left -= copy;
        process_block(pms, pms->buf);
    }
    for (; left >= 64; p += 64, left -= 64) process_block(pms, p);
    if (left) memcpy(pms->buf, p, left);
}

void md5_finish(md5_state* pms, unsigned char digest[16]) {
    static const unsigned char pad[64] = {0x80};
    unsigned char length[8];
    // Saved now because appending the padding changes count. After 3 bytes the padding is 53 long,
    // after 60 bytes it is 60 long, reaching 56 and 120; the 8 length bytes then fill the last
    // block exactly, so md5_append processes it.
    for (int i = 0; i < 8; i++) length[i] = (unsigned char)(pms->count[i >> 2] >> ((i & 3) << 3));
    // Pad to 56 bytes modulo 64, then the bit count before padding.
    md5_append(pms, pad, int(((55 - (pms->count[0] >> 3)) & 63) + 1));
    md5_append(pms, length, 8);
    for (int i = 0; i < 16; i++) digest[i] = (unsigned char)(pms->abcd[i >> 2] >> ((i & 3) << 3));
}
