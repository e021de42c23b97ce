/*
 * Checks raw file reading and writing on real files: reads are bounded and end with a terminator,
 * and a large write arrives whole.
 */
#include "raw_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

TEST(RawIo, ReadsAtMostCapacityLessOneAndTerminates) {
    TEMP_DIR dir;
    write_text(dir.file("f"), "0123456789");
    char buf[5];
    // Of the 5 bytes, 4 take characters and the last holds the terminator.
    EXPECT_EQ(4u, raw_read_file(dir.file("f").c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("0123", buf);
    char big[64];
    EXPECT_EQ(10u, raw_read_file(dir.file("f").c_str(), big, sizeof(big)));
    EXPECT_STREQ("0123456789", big);
}

TEST(RawIo, MissingFileReadsAsEmpty) {
    // Filled beforehand, so the empty string must come from the failed read itself.
    char buf[8] = "junk";
    EXPECT_EQ(0u, raw_read_file("/nonexistent/file", buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
}

TEST(RawIo, WritesEverything) {
    TEMP_DIR dir;
    int fd = open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string text(200000, 'z');
    raw_write_all(fd, text.data(), text.size());
    close(fd);
    EXPECT_EQ(text, read_text(dir.file("out")));
}

}  // namespace
