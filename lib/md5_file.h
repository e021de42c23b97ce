// MD5 digests as 32 lower-case hexadecimal characters: of memory, of files, of random bytes.
// Output buffers hold at least 33 bytes (the text and a NUL). Safe from any thread.
#ifndef HAVREL_LIB_MD5_FILE_H
#define HAVREL_LIB_MD5_FILE_H

#include <string>

#define MD5_LEN 33

// Digest of the block into output. Returns 0.
int md5_block(const unsigned char* data, int nbytes, char* output);
// Digest of the block, 32 characters.
std::string md5_string(const unsigned char* data, int nbytes);
inline std::string md5_string(const std::string& data) {
    return md5_string(reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
}
// Digest of the file's content; nbytes receives the number of bytes read. With is_gzip the
// first 10 bytes must be a gzip header with the deflate method (1F 8B 08); they are counted
// in nbytes but left out of the digest. 0; ERR_FOPEN (after a message on standard error) when
// the file cannot be opened; ERR_BAD_FORMAT for a missing gzip header; ERR_FREAD when
// reading fails.
int md5_file(const char* path, char* output, double& nbytes, bool is_gzip = false);
// 32 random hexadecimal characters (the digest of 32 bytes from /dev/random). 0, or -1 when
// the device cannot be read.
int make_random_string(char* output);

#endif
