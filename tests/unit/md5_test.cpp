/*
 * Checks the incremental MD5 interface against fixed digests. A state is prepared by md5_init, fed
 * by any number of md5_append calls and closed by md5_finish, which the helper hex_of calls before
 * it formats the 16 bytes. The tests vary how the input is cut and how long it is, since buffering
 * and padding depend on both.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

namespace {

// Finishes the state as well as formatting it, so a caller must run md5_init before using that
// state again.
std::string hex_of(md5_state& state) {
    unsigned char digest[16];
    md5_finish(&state, digest);
    char out[33];
    // Each call writes two digits and a zero, which the next call overwrites. The last one starts
    // at 30 and puts its zero at out[32], the final element.
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

}  // namespace

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, MatchesAllTestVectorsOfTheRfc) {
    struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        md5_state state;
        md5_init(&state);
        md5_append(&state, reinterpret_cast<const unsigned char*>(c.input), int(strlen(c.input)));
        EXPECT_EQ(c.digest, hex_of(state)) << '"' << c.input << '"';
    }
}

TEST(Md5, PiecewiseAppendEqualsOneBlockAcrossBufferBoundaries) {
    // A million "a": pieces of odd sizes cross the 64-byte buffer in every way.
    std::string million(1000000, 'a');
    md5_state state;
    md5_init(&state);
    size_t done = 0;
    // Piece sizes run from 1 to 131 and then start again, because 131 % 131 + 1 is 1. Sizes above
    // 64 also make one append span a whole block.
    for (int piece = 1; done < million.size(); piece = piece % 131 + 1) {
        // The last piece is cut to what remains, so the read never passes the end of the string.
        size_t n = std::min(size_t(piece), million.size() - done);
        md5_append(&state, reinterpret_cast<const unsigned char*>(million.data() + done), int(n));
        done += n;
    }
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", hex_of(state));
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const unsigned char*>(million.data()), int(million.size()));
    EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", hex_of(state));
}

TEST(Md5, PaddingLengthsAroundTheBlockEdge) {
    // 55, 56 and 64 bytes are the lengths where the trailer fits, spills, or starts a block.
    struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto& c : cases) {
        std::string input(c.length, 'a');
        md5_state state;
        md5_init(&state);
        md5_append(&state, reinterpret_cast<const unsigned char*>(input.data()), int(c.length));
        EXPECT_EQ(c.digest, hex_of(state)) << c.length;
    }
}

TEST(Md5, ZeroOrNegativeAppendChangesNothing) {
    md5_state state;
    md5_init(&state);
    const unsigned char abc[] = {'a', 'b', 'c'};
    md5_append(&state, abc, 0);
    // A negative count must be ignored rather than turned into a huge unsigned length. The final
    // digest is that of "abc" alone.
    md5_append(&state, abc, -5);
    md5_append(&state, abc, 3);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex_of(state));
}
