// The checkpoint file (atomic replacement, all-or-nothing reading) and the guest's progress file.
#include "checkpoint.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "error_numbers.h"
#include "msg_prefix.h"
#include "vbox_fixture.h"

class Checkpoint : public VBOX_TEST {
protected:
    double elapsed = -1, cpu = -1;

    int read() {
        vm.pf_host_port = -1;
        vm.rd_host_port = -1;
        return read_checkpoint(elapsed, cpu, vm);
    }
    // What is under the checkpoint's name: its type and, for a link, where it points.
    static std::string what_is_there() {
        struct stat st;
        if (lstat(CHECKPOINT_FILENAME, &st) != 0) return "nothing";
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            ssize_t n = readlink(CHECKPOINT_FILENAME, target, sizeof(target) - 1);
            return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (S_ISDIR(st.st_mode)) return "directory";
        return "file " + read_text(CHECKPOINT_FILENAME);
    }
};

// Only a file that is not there means "no checkpoint". One that is there but cannot be read
// may hide a good checkpoint: one line says why, the caller is told, and the file stays.
TEST_F(Checkpoint, FileThatIsThereButCannotBeReadIsAnError) {
    struct CASE {
        const char* what;
        std::function<int()> make;
        const char* line;
    } cases[] = {
        {"a directory", [] { return mkdir(CHECKPOINT_FILENAME, 0755); },
         " Can't read checkpoint file: open failed (Is a directory). The file is left as it is.\n"},
        {"a link to itself", [] { return symlink(CHECKPOINT_FILENAME, CHECKPOINT_FILENAME); },
         " Can't read checkpoint file: open failed (Too many levels of symbolic links). The file "
         "is left as it is.\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.make());
        std::string before = what_is_there();
        elapsed = cpu = 5;
        int r = 0;
        std::string log = stderr_of([&] { r = read(); });
        EXPECT_EQ(ERR_FOPEN, r);
        EXPECT_EQ(0, elapsed);
        EXPECT_EQ(0, cpu);
        EXPECT_EQ(0, vm.pf_host_port);
        EXPECT_NE(std::string::npos, log.find(c.line)) << log;
        EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
        EXPECT_EQ(before, what_is_there());
        if (unlink(CHECKPOINT_FILENAME) != 0) rmdir(CHECKPOINT_FILENAME);
    }
}

// No descriptor left at start-up (EMFILE) must not pass for a job without a checkpoint.
TEST_F(Checkpoint, NoDescriptorLeftIsAnErrorNotAMissingCheckpoint) {
    write_text(CHECKPOINT_FILENAME, "35.000000 4.100000 0 0\n");
    int r = 0;
    bool limited = false;
    // Nothing below may need a descriptor. UndefinedBehaviorSanitizer's first check of a
    // virtual call through a type opens a pipe: the fixture is left alone, and the log line's
    // prefix (the clock) is made once before.
    double& et = elapsed;
    double& ct = cpu;
    VBOX_VM& machine = vm;
    char prefix[256];
    havrel_msg_prefix(prefix, sizeof(prefix));
    std::string log = stderr_of([&] {
        struct rlimit old_limit;
        if (getrlimit(RLIMIT_NOFILE, &old_limit) != 0) return;
        // The lowest free descriptor becomes the limit: no open can succeed.
        int lowest = dup(0);
        if (lowest < 0) return;
        close(lowest);
        struct rlimit tight = old_limit;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
        limited = true;
        r = read_checkpoint(et, ct, machine);
        setrlimit(RLIMIT_NOFILE, &old_limit);
    });
    ASSERT_TRUE(limited);
    EXPECT_EQ(ERR_FOPEN, r);
    EXPECT_EQ(0, elapsed);
    EXPECT_NE(std::string::npos,
              log.find(" Can't read checkpoint file: open failed (Too many open files).")) << log;
    EXPECT_EQ("35.000000 4.100000 0 0\n", read_text(CHECKPOINT_FILENAME));
    EXPECT_EQ(0, read());
    EXPECT_EQ(35, elapsed);
}

TEST_F(Checkpoint, WritesOneLineWithSixDecimalsAndThePorts) {
    vm.pf_host_port = 52713;
    vm.rd_host_port = 52714;
    // The format pads to six decimals, so 2875.431 becomes 2875.431000. The missing .tmp file
    // afterwards shows that the temporary name was used up by the rename.
    EXPECT_EQ(0, write_checkpoint(3600, 2875.431, vm));
    EXPECT_EQ("3600.000000 2875.431000 52713 52714\n", read_text(CHECKPOINT_FILENAME));
    EXPECT_FALSE(file_present(CHECKPOINT_FILENAME ".tmp"));
}

TEST_F(Checkpoint, ReadsBackWhatWasWritten) {
    vm.pf_host_port = 8080;
    vm.rd_host_port = 0;
    // 100.5 and 80.25 are exact in binary and need fewer than six decimals, so the round trip
    // loses nothing and can be compared with EXPECT_EQ.
    write_checkpoint(100.5, 80.25, vm);
    read();
    EXPECT_EQ(100.5, elapsed);
    EXPECT_EQ(80.25, cpu);
    EXPECT_EQ(8080, vm.pf_host_port);
    EXPECT_EQ(0, vm.rd_host_port);
}

TEST_F(Checkpoint, MissingPartialOrGarbledFileMeansNoCheckpoint) {
    // The null entry stands for no file at all; its cast gives the list a single element type.
    // "100.5 80.25 7" has three of the four fields, and even the good ones must not come through:
    // all four results are 0.
    for (const char* content : {(const char*)nullptr, "100.5 80.25", "", "x 1 2 3", "100.5 80.25 7"}) {
        // Without this the file of the previous round would remain, and a null entry placed later
        // in the list would read that one.
        unlink(CHECKPOINT_FILENAME);
        if (content) write_text(CHECKPOINT_FILENAME, content);
        read();
        EXPECT_EQ(0, elapsed) << (content ? content : "(none)");
        EXPECT_EQ(0, cpu);
        EXPECT_EQ(0, vm.pf_host_port);
        EXPECT_EQ(0, vm.rd_host_port);
    }
}

// Only one sane line is trusted: anything else is logged once and means no checkpoint.
TEST_F(Checkpoint, InsaneValuesMeanNoCheckpoint) {
    // Four good numbers followed by 300 spaces. A single trailing space is accepted in
    // SaneLinesAreTakenAsWritten, so it is the length that gets this line refused.
    std::string long_line = "1 2 3 4" + std::string(300, ' ') + "\n";
    // Each entry breaks one rule: times must be finite and not negative (1e999 overflows a
    // double), ports must be whole numbers from 0 to 65535, and nothing may follow the fourth
    // field but white space. The explicit length 17 keeps the NUL and the text after it in the
    // string; without it the constructor would stop at the NUL and leave the sane line "10 5 0 0".
    for (const std::string& content :
         {std::string("nan 0 0 0\n"), std::string("0 nan 0 0\n"), std::string("inf 0 0 0\n"),
          std::string("-inf 0 0 0\n"), std::string("-5e9 0 0 0\n"), std::string("10 -1 0 0\n"),
          std::string("1e999 0 0 0\n"), std::string("10 5 65536 0\n"), std::string("10 5 0 -1\n"),
          std::string("10 5 1.5 0\n"), std::string("10 5 nan 0\n"), std::string("10 5 0 0 9\n"),
          std::string("10 5 0 0\n20 5 0 0\n"), std::string("10 5 0 0\nx"), std::string("10 5 0 0x\n"),
          std::string("10s 5 0 0\n"), std::string("10 5 0 0\0garbage\n", 17), long_line}) {
        write_text(CHECKPOINT_FILENAME, content);
        std::string log = stderr_of([&] { read(); });
        EXPECT_EQ(0, elapsed) << content;
        EXPECT_EQ(0, cpu) << content;
        EXPECT_EQ(0, vm.pf_host_port) << content;
        EXPECT_EQ(0, vm.rd_host_port) << content;
        EXPECT_NE(std::string::npos, log.find(" Checkpoint file ignored (")) << content;
        // One line feed in the captured text means one log line for each refused file, however
        // many of its fields are bad.
        EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << content;
    }
}

// The accepted edge cases: all zeros, no line feed at the end, doubled and trailing spaces, and
// 65535 as the highest port. The empty log matters as much as the values, since a refused file
// would also give zeros for the all-zero line.
TEST_F(Checkpoint, SaneLinesAreTakenAsWritten) {
    struct CASE {
        const char* content;
        double elapsed, cpu;
        int pf, rd;
    } cases[] = {
        {"3600.000000 2875.431000 52713 52714\n", 3600, 2875.431, 52713, 52714},
        {"0.000000 0.000000 0 0\n", 0, 0, 0, 0},
        {"100.5 80.25 0 0", 100.5, 80.25, 0, 0},  // no line feed
        {"100.5  80.25 65535 1 \n", 100.5, 80.25, 65535, 1},
    };
    for (const CASE& c : cases) {
        write_text(CHECKPOINT_FILENAME, c.content);
        std::string log = stderr_of([&] { read(); });
        EXPECT_EQ(c.elapsed, elapsed) << c.content;
        EXPECT_EQ(c.cpu, cpu) << c.content;
        EXPECT_EQ(c.pf, vm.pf_host_port) << c.content;
        EXPECT_EQ(c.rd, vm.rd_host_port) << c.content;
        EXPECT_EQ("", log) << c.content;
    }
    // A missing file is simply no checkpoint, without a word.
    unlink(CHECKPOINT_FILENAME);
    EXPECT_EQ("", stderr_of([&] { read(); }));
}

TEST_F(Checkpoint, ReplacesTheFileInsteadOfRewritingItInPlace) {
    write_checkpoint(1, 1, vm);
    // A second name for the old file still shows the old line after the update: the new line
    // went into a new file that took the name over, so no reader ever sees it half written.
    ASSERT_EQ(0, link(CHECKPOINT_FILENAME, "old_copy"));
    write_checkpoint(2, 2, vm);
    EXPECT_EQ("1.000000 1.000000 0 0\n", read_text("old_copy"));
    EXPECT_EQ("2.000000 2.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
}

TEST_F(Checkpoint, FailedWriteKeepsTheOldCheckpoint) {
    write_checkpoint(10, 5, vm);
    // The temporary name is taken by something that cannot be replaced.
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME ".tmp", 0755));
    // A directory cannot be opened for writing, so the call ends with ERR_FOPEN before any rename,
    // and the old line stays in place. The check sits inside the lambda so that one call gives
    // both the status and the log.
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_FOPEN, write_checkpoint(20, 10, vm)); });
    EXPECT_NE(std::string::npos, log.find("Can't write checkpoint file"));
    EXPECT_EQ("10.000000 5.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
}

TEST_F(Checkpoint, FailedRenameRemovesTheTemporaryFile) {
    // A plain file cannot be renamed over a directory, so the temporary file is written in full
    // and only the last step fails. The call must then remove that file itself.
    ASSERT_EQ(0, mkdir(CHECKPOINT_FILENAME, 0755));
    write_text(CHECKPOINT_FILENAME "/keep", "x");
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_RENAME, write_checkpoint(20, 10, vm)); });
    EXPECT_NE(std::string::npos, log.find("rename failed"));
    EXPECT_FALSE(file_present(CHECKPOINT_FILENAME ".tmp"));
}

TEST_F(Checkpoint, LeftoverTemporaryFileFromACrashIsReplaced) {
    // Unlike the directory in FailedWriteKeepsTheOldCheckpoint, a plain file under the temporary
    // name is no obstacle. The exact comparison below shows that its "12" does not get into the
    // new line.
    write_text(CHECKPOINT_FILENAME ".tmp", "12");
    EXPECT_EQ(0, write_checkpoint(3, 4, vm));
    EXPECT_EQ("3.000000 4.000000 0 0\n", read_text(CHECKPOINT_FILENAME));
}

// Reads start from 0.42, a value none of the files hold, so 0.42 afterwards means that
// read_fraction_done left its argument alone, while 0 means that it read the file and found no
// number.
class FractionDone : public VBOX_TEST {
protected:
    void SetUp() override {
        VBOX_TEST::SetUp();
        mkdir("shared", 0755);
        vm.fraction_done_filename = "shared/progress.txt";
    }
    // With a null content nothing is written, and the call meets whatever the test itself put
    // under the name: nothing, a symbolic link or a FIFO.
    double read_with(const std::string* content, double before = 0.42) {
        if (content) write_text("shared/progress.txt", *content);
        double f = before;
        read_fraction_done(f, vm);
        return f;
    }
    // Lets a test pass text directly. read_with(nullptr) still picks the pointer version, because
    // a null pointer converts to a pointer without building a string.
    double read_with(const std::string& content, double before = 0.42) {
        return read_with(&content, before);
    }
};

TEST_F(FractionDone, LastNumberOfTheTailClampedToZeroToOne) {
    struct CASE {
        std::string content;
        double expected;
    };
    // A last line that is no number, or is nan, falls back to the one before it: "0.3\nnot a
    // number\n" gives 0.3. Out of range values are clamped, 1.7 to 1 and -0.2 to 0. In the last
    // case 8 + 4 + 27 + 1 makes 40 bytes, so the last 32 start at offset 8, exactly on "0.25".
    const CASE cases[] = {
        {"0.25\n0.5\n0.75\n", 0.75},
        {"0.1\n1.7\n", 1},
        {"0.1\n-0.2\n", 0},
        {"0.3\nnot a number\n", 0.3},
        {"", 0},
        {"done\n", 0},
        {"0.6", 0.6},
        {"0.5\nnan\n", 0.5},
        // A 40-character last line is read from its last 32 bytes only: read whole, it would
        // not begin with a number.
        {std::string(8, 'a') + "0.25" + std::string(27, ' ') + "\n", 0.25},
    };
    for (const CASE& c : cases) {
        EXPECT_DOUBLE_EQ(c.expected, read_with(c.content)) << c.content;
    }
}

TEST_F(FractionDone, UnreadableFileLeavesTheValueAsItWas) {
    EXPECT_EQ(0.42, read_with(nullptr));
}

TEST_F(FractionDone, SymbolicLinkIsNotFollowed) {
    TEMP_DIR host;
    write_text(host.file("value"), "0.9\n");
    // The target is readable and holds 0.9, so following the link would show up as 0.9 in place of
    // 0.42.
    ASSERT_EQ(0, symlink(host.file("value").c_str(), "shared/progress.txt"));
    EXPECT_EQ(0.42, read_with(nullptr));
}

TEST_F(FractionDone, FifoDoesNotBlockAndLeavesTheValue) {
    // An ordinary open of a FIFO for reading waits until some process opens it for writing. None
    // does here, so a blocking open would hang the test.
    ASSERT_EQ(0, mkfifo("shared/progress.txt", 0644));
    EXPECT_EQ(0.42, read_with(nullptr));
}

// A checkpoint name that leads to a FIFO is no regular file: an error, at once.
TEST_F(Checkpoint, FifoUnderTheNameIsAnErrorAndDoesNotBlock) {
    ASSERT_EQ(0, mkfifo("fifo", 0600));
    ASSERT_EQ(0, symlink("fifo", CHECKPOINT_FILENAME));
    EXPECT_EXIT(
        {
            alarm(5);
            double et = 1;
            double ct = 1;
            vm.pf_host_port = 5;
            int r = read_checkpoint(et, ct, vm);
            _exit(r == ERR_FOPEN && et == 0 && ct == 0 && vm.pf_host_port == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "open failed \\(not a regular file\\)");
}
