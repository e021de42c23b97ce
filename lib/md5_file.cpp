/*
 * Turns memory blocks, files and random bytes into MD5 digests in hexadecimal text. md5_string and
 * make_random_string go through md5_block, which digests its input in one append, while md5_file
 * streams the content in pieces of up to 4096 bytes; both ways end in to_hex.
 */
#include "md5_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "error_numbers.h"
#include "md5.h"

namespace {

void to_hex(const unsigned char digest[16], char* output) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // The high half comes first: a byte 0xa7 becomes "a" and then "7".
        output[2 * i] = hex[digest[i] >> 4];
        output[2 * i + 1] = hex[digest[i] & 15];
    }
    output[32] = 0;
}

// read() until `len` bytes, end of file or an error other than an interruption.
ssize_t read_full(int fd, unsigned char* buf, size_t len) {
    // A result from 0 to below len means the end of the file, which the callers rely on. An error
    // after some bytes still gives -1 and drops the count.
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

}  // namespace

int md5_block(const unsigned char* data, int nbytes, char* output) {
    md5_state state;
    unsigned char digest[16];
    md5_init(&state);
    md5_append(&state, data, nbytes);
    md5_finish(&state, digest);
    to_hex(digest, output);
    return 0;
}

std::string md5_string(const unsigned char* data, int nbytes) {
    char output[MD5_LEN];
    md5_block(data, nbytes, output);
    return output;
}

int md5_file(const char* path, char* output, double& nbytes, bool is_gzip) {
    nbytes = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // fprintf may change errno, and perror has to report the failure of open.
        int saved = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = saved;
        perror("md5_file");
        return ERR_FOPEN;
    }
    md5_state state;
    md5_init(&state);
    unsigned char buf[4096];
    if (is_gzip) {
        // The header is checked but not digested: the digest covers the compressed stream.
        ssize_t n = read_full(fd, buf, 10);
        if (n != 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
            close(fd);
            return ERR_BAD_FORMAT;
        }
        // The file position is now behind the header, so the loop digests from offset 10 on.
        nbytes = 10;
    }
    for (;;) {
        ssize_t n = read_full(fd, buf, sizeof(buf));
        if (n < 0) {
            // A read error must not pass for the digest of a shorter file.
            close(fd);
            return ERR_FREAD;
        }
        // A short last piece is digested first, and the next read ends the loop: 5000 bytes arrive
        // as 4096, 904 and 0.
        if (n == 0) break;
        nbytes += double(n);
        md5_append(&state, buf, int(n));
    }
    close(fd);
    unsigned char digest[16];
    md5_finish(&state, digest);
    to_hex(digest, output);
    return 0;
}

int make_random_string(char* output) {
    int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char buf[32];
    ssize_t n = read_full(fd, buf, sizeof(buf));
    close(fd);
    // Fewer than 32 bytes count as failure, so no string is built on a partly filled buffer.
    if (n != ssize_t(sizeof(buf))) return -1;
    return md5_block(buf, int(sizeof(buf)), output);
}
