/*
 * Checks the helpers that turn strings, memory blocks and files into MD5 digests written as hex
 * text, and the one that makes random strings of the same form. Results go into a caller's buffer
 * of MD5_LEN characters, while file digests also report a byte count through nbytes. The string
 * helper is first pinned to known digests and then serves as the reference for the file tests.
 * Output variables start with wrong values where a test must prove that the call sets them.
 */
#include "md5_file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error_numbers.h"
#include "test_support.h"

TEST(Md5Digest, StringAndBlockGiveLowerCaseHex) {
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5_string("abc"));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5_string(""));
    char out[MD5_LEN];
    // Filling the buffer first proves that the zero at out[32] was written by the call and was not
    // there by luck.
    memset(out, 'x', sizeof(out));
    const unsigned char bytes[] = {0xff, 0x00, 0x10};
    EXPECT_EQ(0, md5_block(bytes, 3, out));
    EXPECT_EQ(0, out[32]);
    // The length is passed explicitly because the second byte is zero; without it the string would
    // end after one byte.
    EXPECT_EQ(md5_string(std::string("\xff\x00\x10", 3)), std::string(out));
    EXPECT_EQ(std::string::npos, std::string(out).find_first_not_of("0123456789abcdef"));
}

TEST(Md5File, EmptyFileGivesTheEmptyDigestAndNoBytes) {
    TEMP_DIR dir;
    write_text(dir.file("empty"), "");
    char out[MD5_LEN];
    double nbytes = -1;
    ASSERT_EQ(0, md5_file(dir.file("empty").c_str(), out, nbytes));
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", std::string(out));
    EXPECT_EQ(0, nbytes);
}

TEST(Md5File, FileOfManyBlocksDigestsItsWholeContent) {
    TEMP_DIR dir;
    std::string content;
    // 10000 bytes are 156 MD5 blocks of 64 bytes plus 16 more, so both full blocks and a partial
    // last one are digested.
    for (int i = 0; i < 10000; i++) content += char('a' + i % 26);
    write_text(dir.file("f"), content);
    char out[MD5_LEN];
    double nbytes = 0;
    ASSERT_EQ(0, md5_file(dir.file("f").c_str(), out, nbytes));
    EXPECT_EQ(md5_string(content), std::string(out));
    EXPECT_EQ(10000, nbytes);
}

TEST(Md5File, MissingFileIsReportedOnStandardError) {
    TEMP_DIR dir;
    char out[MD5_LEN];
    // The 5 must become 0, so a failed call does not leave an earlier file's size behind.
    double nbytes = 5;
    testing::internal::CaptureStderr();
    int retval = md5_file(dir.file("missing").c_str(), out, nbytes);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_FOPEN, retval);
    EXPECT_EQ(0, nbytes);
    EXPECT_NE(std::string::npos, err.find("md5_file: can't open " + dir.file("missing") + "\n"));
    EXPECT_NE(std::string::npos, err.find("md5_file: No such file or directory"));
}

TEST(Md5File, GzipHeaderIsCheckedCountedAndLeftOutOfTheDigest) {
    TEMP_DIR dir;
    // The explicit 10 keeps the zero bytes of the header in the string.
    std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::string body = "compressed stream stand-in";
    write_text(dir.file("good.gz"), header + body);
    char out[MD5_LEN];
    double nbytes = 0;
    ASSERT_EQ(0, md5_file(dir.file("good.gz").c_str(), out, nbytes, true));
    EXPECT_EQ(md5_string(body), std::string(out));
    // The count covers the whole file, 10 + 26 = 36 bytes, although the digest covers just the 26
    // after the header.
    EXPECT_EQ(double(10 + body.size()), nbytes);

    // The rows fail for different reasons: fewer than ten bytes, wrong leading bytes, and a third
    // byte of 7 where gzip has 8 for deflate.
    struct {
        const char* name;
        std::string content;
    } bad[] = {
        {"short", std::string("\x1f\x8b\x08\x00", 4)},
        {"not-gzip", "plain text, long enough"},
        {"other-method", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03xyz", 13)},
    };
    for (const auto& b : bad) {
        write_text(dir.file(b.name), b.content);
        EXPECT_EQ(ERR_BAD_FORMAT, md5_file(dir.file(b.name).c_str(), out, nbytes, true))
            << b.name;
    }
    // Without the flag the same file is digested whole.
    ASSERT_EQ(0, md5_file(dir.file("good.gz").c_str(), out, nbytes, false));
    EXPECT_EQ(md5_string(header + body), std::string(out));
}

TEST(Md5File, ReadErrorIsNotADigest) {
    // Reading a directory fails after a successful open.
    TEMP_DIR dir;
    char out[MD5_LEN];
    double nbytes = 0;
    EXPECT_EQ(ERR_FREAD, md5_file(dir.path().c_str(), out, nbytes));
}

TEST(RandomString, GivesThirtyTwoHexCharactersThatDiffer) {
    // A set drops duplicates, so three entries at the end mean three different strings.
    std::set<std::string> seen;
    for (int i = 0; i < 3; i++) {
        char out[MD5_LEN];
        ASSERT_EQ(0, make_random_string(out));
        std::string s(out);
        EXPECT_EQ(32u, s.size());
        EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789abcdef"));
        seen.insert(s);
    }
    EXPECT_EQ(3u, seen.size());
}
