/*
 * Exercises MFILE, which collects text in a growing memory buffer and sends it to a file on
 * request. Appends change buf and len, and flush or close moves the text to the open stream f.
 * Failure tests provoke a write, flush or sync error in turn, and each has its own code. A failed
 * flush also empties the buffer, so its text cannot be sent again.
 */
#include "mfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "test_support.h"

TEST(MFile, AppendsCollectTextWithATerminatingZero) {
    MFILE mf;
    EXPECT_EQ(0, mf.len);
    EXPECT_EQ(5, mf.printf("%s=%d", "ab", 12));
    EXPECT_EQ(3u, mf.write("xyz", 1, 3));
    // Like fwrite, the result counts items, not bytes: two items of two bytes return 2 but add 4
    // to the length.
    EXPECT_EQ(2u, mf.write("0123", 2, 2));
    EXPECT_EQ('!', mf._putchar('!'));
    EXPECT_EQ(4, mf.puts("tail"));
    // 5 + 3 + 4 + 1 + 4 = 17; the terminating zero is not part of len.
    EXPECT_EQ(17, mf.len);
    EXPECT_STREQ("ab=12xyz0123!tail", mf.buf);
    EXPECT_EQ(0, mf.buf[mf.len]);
}

TEST(MFile, GrowsPastTheInitialBuffer) {
    MFILE mf;
    std::string expected;
    const std::string body(500, 'b');
    for (int i = 0; i < 200; i++) {
        // Each line has 3 + 1 + 500 + 1 = 505 bytes, so 200 of them reach 101000.
        mf.printf("%03d %s\n", i, body.c_str());
        // The number is padded by hand, so the expected text does not come from the same
        // formatting it is meant to check.
        expected += std::string(3 - std::to_string(i).size(), '0') + std::to_string(i) + " " +
                    body + "\n";
    }
    EXPECT_EQ(static_cast<int>(expected.size()), mf.len);
    EXPECT_EQ(expected, std::string(mf.buf, mf.len));
}

TEST(MFile, VprintfRefusesTextsOfTheFormattingBufferSize) {
    MFILE mf;
    // The formatting buffer holds 100000 bytes including the terminating zero, which makes 99999
    // characters the longest text accepted.
    std::string just_fits(99999, 'a');
    std::string too_long(100000, 'b');
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mf.printf("%s", too_long.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, mf.len);
    EXPECT_EQ("ERROR: buffer too small in MFILE::vprintf()\nERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n",
              err);
    EXPECT_EQ(99999, mf.printf("%s", just_fits.c_str()));
    EXPECT_EQ(99999, mf.len);
    EXPECT_EQ(just_fits, mf.buf);
}

TEST(MFile, VprintfStopsTheAppendedTextAtAnEmbeddedZero) {
    MFILE mf;
    // The result counts the three formatted characters, but the append ends at the zero, so len
    // grows by 1. The return value is therefore no measure of how far the buffer grew.
    EXPECT_EQ(3, mf.printf("a%cb", 0));
    EXPECT_EQ(1, mf.len);
    EXPECT_STREQ("a", mf.buf);
}

TEST(MFile, FlushWritesEverythingAndEmptiesTheBuffer) {
    TEMP_DIR dir;
    std::string path = dir.file("out.xml");
    MFILE mf;
    ASSERT_EQ(0, mf.open(path.c_str(), "w"));
    mf.printf("<a>%d</a>\n", 1);
    // tell gives the position in the file, not the amount collected. It stays 0 until the flush
    // moves the 9 bytes out.
    EXPECT_EQ(0, mf.tell());
    EXPECT_EQ(0, mf.flush());
    EXPECT_EQ(0, mf.len);
    EXPECT_EQ(9, mf.tell());
    EXPECT_EQ("<a>1</a>\n", read_text(path));
    mf.puts("<b/>\n");
    // close writes the pending text before it lets go of both the buffer and the stream.
    EXPECT_EQ(0, mf.close());
    EXPECT_EQ(nullptr, mf.buf);
    EXPECT_EQ(nullptr, mf.f);
    EXPECT_EQ(-1, mf.tell());
    EXPECT_EQ("<a>1</a>\n<b/>\n", read_text(path));
}

TEST(MFile, OpenFailureGivesFopenError) {
    TEMP_DIR dir;
    // The failed open pauses before giving up; virtual time keeps the test fast.
    VIRTUAL_CLOCK clock;
    // The clock has to be installed before open is called, or the pause would take real time.
    SCOPED_CLOCK installed(clock);
    MFILE mf;
    EXPECT_EQ(ERR_FOPEN, mf.open(dir.file("missing/x").c_str(), "w"));
    EXPECT_EQ(nullptr, mf.f);
}

TEST(MFile, FailedWriteDropsTheTextAndReportsFwrite) {
    TEMP_DIR dir;
    std::string path = dir.file("ro");
    write_text(path, "keep");
    MFILE mf;
    // A stream opened for reading makes the write itself fail, before any flush or sync is
    // reached.
    ASSERT_EQ(0, mf.open(path.c_str(), "r"));
    mf.puts("lost");
    EXPECT_EQ(ERR_FWRITE, mf.flush());
    EXPECT_EQ(0, mf.len);
    EXPECT_STREQ("", mf.buf);
    EXPECT_EQ("keep", read_text(path));
}

TEST(MFile, FlushWithoutFileReportsFwrite) {
    MFILE mf;
    mf.puts("nowhere");
    EXPECT_EQ(ERR_FWRITE, mf.flush());
    EXPECT_EQ(0, mf.len);
}

TEST(MFile, FailedFlushOfTheStreamReportsFflush) {
    // stdio buffers these few bytes, so the write seems to succeed and the full device shows up at
    // fflush.
    FILE* full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "/dev/full not available";
    MFILE mf;
    mf.f = full;
    mf.puts("data");
    EXPECT_EQ(ERR_FFLUSH, mf.flush());
    EXPECT_EQ(0, mf.len);
    fclose(full);
    // The stream was closed outside the MFILE, so the pointer is cleared before the destructor
    // runs.
    mf.f = nullptr;
}

TEST(MFile, FailedFsyncReportsFsync) {
    // A pipe accepts the write and the flush but cannot be synced.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    MFILE mf;
    mf.f = fdopen(fds[1], "w");
    ASSERT_NE(nullptr, mf.f);
    mf.puts("data");
    EXPECT_EQ(ERR_FSYNC, mf.flush());
    char got[8] = {};
    // The text has reached the reader although flush returned an error: ERR_FSYNC does not mean
    // that nothing was written.
    EXPECT_EQ(4, read(fds[0], got, sizeof(got)));
    EXPECT_STREQ("data", got);
    mf.close();
    ::close(fds[0]);
}

TEST(MFile, GetBufHandsOverTheBufferAndALaterAppendStartsAFreshOne) {
    MFILE mf;
    mf.puts("hello");
    char* p = nullptr;
    int n = -1;
    mf.get_buf(p, n);
    EXPECT_EQ(5, n);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("hello", p);
    EXPECT_EQ(nullptr, mf.buf);
    EXPECT_EQ(0, mf.len);
    // get_buf gives up ownership, so the caller releases the memory, and with free.
    free(p);
    mf.puts("again");
    ASSERT_NE(nullptr, mf.buf);
    EXPECT_STREQ("again", mf.buf);
    EXPECT_EQ(5, mf.len);
}

TEST(MFile, AppendAfterCloseAllocatesLargeEnough) {
    MFILE mf;
    mf.close();
    // After close there is no buffer, so this one append has to allocate room for its full 70000
    // bytes.
    std::string big(70000, 'q');
    mf.write(big.data(), 1, big.size());
    EXPECT_EQ(70000, mf.len);
    EXPECT_EQ(big, mf.buf);
}

TEST(MFile, DestructorWritesNothing) {
    TEMP_DIR dir;
    std::string path = dir.file("untouched");
    {
        MFILE mf;
        ASSERT_EQ(0, mf.open(path.c_str(), "w"));
        mf.puts("not written");
    }
    // Opening with "w" created the empty file. Text still pending at destruction is dropped, so a
    // caller must flush or close to keep it.
    EXPECT_EQ("", read_text(path));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro and Clang through __has_feature. The second
// test is nested because a compiler without __has_feature could not parse its use.
#define HAVREL_NO_HUGE_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAVREL_NO_HUGE_ALLOCATIONS 1
#endif
#endif

TEST(MFileDeathTest, MemoryExhaustionEndsTheProcessWithStatusOne) {
#ifdef HAVREL_NO_HUGE_ALLOCATIONS
    GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#else
    // The threadsafe style starts the test binary afresh for the child instead of running on in a
    // plain fork. The request is 2^20 * 2^30 = 2^50 bytes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MFILE mf;
            static const char byte = 'x';
            // A size no allocator grants: the product does not fit in memory.
            mf.write(&byte, static_cast<size_t>(1) << 20, static_cast<size_t>(1) << 30);
        },
        testing::ExitedWithCode(1),
        "ERROR: realloc\\(\\) failed in MFILE::write\\(\\); len 0 size 1048576 nitems 1073741824");
#endif
}
