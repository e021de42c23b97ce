// ctest-label: tsan
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "runtime_state.h"
#include "test_support.h"

using namespace zelto_runtime;

namespace {

// A fully buffered stream on a file of the test's directory, with one line in its buffer.
FILE* buffered_with_line(const std::string& path, const char* line) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return nullptr;
    setvbuf(f, nullptr, _IOFBF, BUFSIZ);
    fputs(line, f);
    return f;
}

// Runs flush_free_streams on a thread of its own; false when it had not returned within
// `bound` seconds (the thread is then left behind).
bool flush_returns(double bound) {
    // Shared: a thread left behind still has it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        flush_free_streams();
        *done = true;
    }).detach();
    return wait_until([done] { return done->load(); }, bound);
}

TEST(FlushFreeStreams, FlushesWhatEveryFreeStreamHolds) {
    TEMP_DIR dir;
    FILE* a = buffered_with_line(dir.file("a"), "first\n");
    FILE* b = buffered_with_line(dir.file("b"), "second\n");
    ASSERT_TRUE(a && b);
    EXPECT_EQ("", read_text(dir.file("a")));
    flush_free_streams();
    EXPECT_EQ("first\n", read_text(dir.file("a")));
    EXPECT_EQ("second\n", read_text(dir.file("b")));
    fclose(a);
    fclose(b);
}

TEST(FlushFreeStreams, LeavesStreamsOtherThreadsHoldAndNeverWaitsForThem) {
    TEMP_DIR dir;
    // A reader blocked on a pipe holds its stream's lock; a writer holds its own.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    FILE* in = fdopen(fds[0], "r");
    FILE* held = buffered_with_line(dir.file("held"), "held\n");
    FILE* mine = buffered_with_line(dir.file("mine"), "mine\n");
    ASSERT_TRUE(in && held && mine);
    std::atomic<bool> locked{false}, release{false};
    std::thread reader([&] {
        char line[64];
        if (!fgets(line, sizeof(line), in)) line[0] = 0;
    });
    std::thread writer([&] {
        flockfile(held);
        locked = true;
        while (!release) usleep(1000);
        funlockfile(held);
    });
    ASSERT_TRUE(wait_until([&] { return locked.load(); }, 5));
    // Until the reader sits in fgets, holding its stream.
    ASSERT_TRUE(wait_until(
        [&] {
            if (ftrylockfile(in) != 0) return true;
            funlockfile(in);
            return false;
        },
        5));
    EXPECT_TRUE(flush_returns(5));
    EXPECT_EQ("mine\n", read_text(dir.file("mine")));
    EXPECT_EQ("", read_text(dir.file("held")));
    release = true;
    writer.join();
    // The reader's stream is free again once its line came.
    ASSERT_EQ(2, write(fds[1], "x\n", 2));
    reader.join();
    fclose(in);
    close(fds[1]);
    fclose(held);
    fclose(mine);
}

}  // namespace
