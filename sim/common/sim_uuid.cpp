/*
 * Makes UUIDs from 16 bytes and checks UUID text. new_uuid takes the bytes from the kernel's
 * random source, name_uuid from hashes of a text, and both finish in from_bytes, so their results
 * have the same form. parse_uuid checks only length, dashes and hexadecimal digits, not the
 * version bits.
 */
#include "sim_uuid.h"

#include <ctype.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "sim_text.h"

namespace sim {

namespace {

std::string from_bytes(unsigned char b[16]) {
    // Sets the version to 4 and the variant bits to binary 10, in the caller's array: 0xab in byte
    // 6 becomes 0x4b, 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += format("%02x", b[i]);
    }
    return s;
}

}  // namespace

std::string new_uuid() {
    unsigned char b[16] = {0};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (fd >= 0) {
        // A short read counts as a failure; the fallback then overwrites all 16 bytes.
        ok = read(fd, b, sizeof(b)) == static_cast<ssize_t>(sizeof(b));
        close(fd);
    }
    if (!ok) {
        // Without /dev/urandom, time and process id still keep UUIDs of one home apart.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) ^ (static_cast<unsigned long long>(ts.tv_sec) << 20) ^
                               (static_cast<unsigned long long>(getpid()) << 40);
        for (int i = 0; i < 16; i++) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            b[i] = static_cast<unsigned char>(x >> 56);
        }
    }
    return from_bytes(b);
}

std::string name_uuid(const std::string& text) {
    unsigned char b[16];
    // Two FNV-1a hashes with different seeds fill the 16 bytes.
    unsigned long long h1 = 1469598103934665603ULL, h2 = 1099511628211ULL * 31;
    for (unsigned char c : text) {
        h1 = (h1 ^ c) * 1099511628211ULL;
        h2 = (h2 ^ c) * 1099511628211ULL + 7;
    }
    for (int i = 0; i < 8; i++) {
        // Shifting, rather than copying memory, makes the result independent of the host's byte
        // order.
        b[i] = static_cast<unsigned char>(h1 >> (8 * i));
        b[8 + i] = static_cast<unsigned char>(h2 >> (8 * i));
    }
    return from_bytes(b);
}

bool parse_uuid(const std::string& text, std::string& uuid) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    // Assigned only after every character has passed, so a failure leaves uuid unchanged.
    uuid = lower(t);
    return true;
}

}  // namespace sim
