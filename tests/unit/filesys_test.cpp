/*
 * Checks the file helpers against a real file system, in a temporary directory for each test.
 * Retries and pauses run on a virtual clock, so a test can cover five seconds of retrying without
 * waiting and can count the naps taken. Locks are tested between processes: child modes take the
 * lock, write a marker file once they hold it, and wait for a second marker before they let go.
 * Tests that change the umask or the current directory put it back, since the whole process shares
 * them.
 */
#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "test_support.h"

namespace {

// Holds the lock on a file until told to let go: "<lock file> <ready marker> <release marker>".
CHILD_MODE child_lock("lock", [](int, char** argv) {
    // The child ends without calling unlock. The system drops its lock when the process ends, but
    // the lock file stays, as after a crash.
    FILE_LOCK lock;
    if (lock.lock(argv[1])) return 3;
    // Written only once the lock is held, so a test that sees the marker knows that its own
    // attempt will meet a held lock.
    write_text(argv[2], "locked");
    // The limit of 20 seconds keeps a child from lingering when the test fails before it writes
    // the release marker. Status 4 tells this from a refused lock, 3.
    return wait_until([&] { return file_present(argv[3]); }, 20) ? 0 : 4;
});

// The same, but lets go as the runtime does at its exit (unlock, which deletes the file).
CHILD_MODE child_lock_release("lock-release", [](int, char** argv) {
    FILE_LOCK lock;
    if (lock.lock(argv[1])) return 3;
    write_text(argv[2], "locked");
    if (!wait_until([&] { return file_present(argv[3]); }, 20)) return 4;
    // A failed unlock gets its own status, so the test can tell which step went wrong.
    return lock.unlock(argv[1]) ? 5 : 0;
});

// Tries the lock once; exits with the result's absolute value.
CHILD_MODE child_try_lock("try-lock", [](int, char** argv) {
    FILE_LOCK lock;
    // Exit statuses can't be negative, so the code is turned round: ERR_FCNTL, -154, arrives as
    // 154, and 0 means that the lock was taken.
    return -lock.lock(argv[1]);
});

// Gives the permission bits with setuid, setgid and sticky, but without the file type. A path that
// can't be examined gives 0, which matches none of the modes expected in these tests.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> scan_all(const std::string& path) {
    // Directory order isn't fixed, so the names go into a set before they are compared.
    std::set<std::string> names;
    DirScanner scanner(path);
    std::string name;
    while (scanner.scan(name)) names.insert(name);
    return names;
}

// volatile sig_atomic_t is the type a signal handler may write while the main code is interrupted.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

// SIGALRM every 20 ms without SA_RESTART, so blocking opens fail with EINTR; undone on exit.
class INTERRUPTING_TIMER {
public:
    INTERRUPTING_TIMER() {
        struct sigaction sa;
        // Zeroing the structure leaves sa_flags without SA_RESTART, so an interrupted open returns
        // EINTR instead of being started again by the system.
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = count_alarm;
        sigemptyset(&sa.sa_mask);
        // The handler goes in before the timer starts, because an unhandled SIGALRM ends the
        // process.
        sigaction(SIGALRM, &sa, &old_action);
        // The first pair is the repeat interval, the second the time to the first signal, both
        // 20000 microseconds.
        struct itimerval tick = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
    ~INTERRUPTING_TIMER() {
        struct itimerval off = {{0, 0}, {0, 0}};
        // The timer is stopped before the old action comes back; the other way round, a late tick
        // could meet the default action and end the test program.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action, nullptr);
    }

private:
    struct sigaction old_action;
};

// A FIFO, which a blocking open would wait on until a peer comes. Pauses run on a virtual
// clock.
class InterruptedOpen : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)); }
    // The order of the members matters: fifo is built from dir, and installed from clock. They are
    // destroyed in reverse, so the clock outlives the guard that installed it.
    TEMP_DIR dir;
    std::string fifo = dir.file("fifo");
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed{clock};
};

}  // namespace

TEST(FileTests, DirectoriesFilesAndLinksAreToldApart) {
    TEMP_DIR dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    write_text(dir.file("f"), "x");
    ASSERT_EQ(0, symlink(dir.file("d").c_str(), dir.file("link-to-dir").c_str()));
    ASSERT_EQ(0, symlink(dir.file("f").c_str(), dir.file("link-to-file").c_str()));
    // The target is never created, which gives a link that exists while what it points to does
    // not.
    ASSERT_EQ(0, symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    // is_dir and is_file look at the entry itself, so a link is neither. The two follow variants
    // look at its target. The dangling link separates the last two columns: it doesn't exist as a
    // file, but something does occupy the name.
    struct {
        const char* name;
        bool dir, file, link, dir_follow, file_follow, exists, exists_or_link;
    } cases[] = {
        {"d", true, false, false, true, false, true, true},
        {"f", false, true, false, false, true, true, true},
        {"link-to-dir", false, false, true, true, false, true, true},
        {"link-to-file", false, false, true, false, true, true, true},
        {"dangling", false, false, true, false, false, false, true},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::string p = dir.file(c.name);
        EXPECT_EQ(c.dir, is_dir(p.c_str())) << c.name;
        EXPECT_EQ(c.file, is_file(p.c_str())) << c.name;
        EXPECT_EQ(c.link, is_symlink(p.c_str())) << c.name;
        EXPECT_EQ(c.dir_follow, is_dir_follow_symlinks(p.c_str())) << c.name;
        EXPECT_EQ(c.file_follow, is_file_follow_symlinks(p.c_str())) << c.name;
        EXPECT_EQ(c.exists, zelto_file_exists(p.c_str())) << c.name;
        EXPECT_EQ(c.exists_or_link, zelto_file_or_symlink_exists(p.c_str())) << c.name;
    }
}

TEST(FileSize, SizeOrNotFound) {
    TEMP_DIR dir;
    write_text(dir.file("f"), std::string(1234, 'x'));
    // Starts at a value no file can have, so the check below can't pass unless the size was really
    // stored.
    double size = -1;
    EXPECT_EQ(0, file_size(dir.file("f").c_str(), size));
    EXPECT_EQ(1234, size);
    EXPECT_EQ(ERR_NOT_FOUND, file_size(dir.file("missing").c_str(), size));
    // A failed call leaves the caller's number as it was. dir_size behaves differently and sets it
    // to 0.
    EXPECT_EQ(1234, size);
}

TEST(ZeltoFopen, ReadingAMissingFileFailsAtOnceWritingCreatesIt) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    TEMP_DIR dir;
    // Neither "r" nor "r+" creates a file, so waiting for one that is missing has no point. The
    // empty list of naps shows that no pause was made.
    EXPECT_EQ(nullptr, zelto_fopen(dir.file("missing").c_str(), "r"));
    EXPECT_EQ(nullptr, zelto_fopen(dir.file("missing").c_str(), "r+"));
    EXPECT_TRUE(clock.naps().empty());
    FILE* f = zelto_fopen(dir.file("new").c_str(), "w");
    ASSERT_NE(nullptr, f);
    // The close-on-exec flag must be set, so that programs started while the stream is open don't
    // get the descriptor.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fputs("hello", f);
    fclose(f);
    EXPECT_EQ("hello", read_text(dir.file("new")));
    EXPECT_TRUE(clock.naps().empty());
}

TEST(ZeltoFopen, ChildProcessesDoNotInheritTheStream) {
    TEMP_DIR dir;
    write_text(dir.file("f"), "x");
    FILE* f = zelto_fopen(dir.file("f").c_str(), "r");
    ASSERT_NE(nullptr, f);
    // Passes the descriptor's number to a started program, so the flag is tested by its effect and
    // not only by reading it back.
    EXPECT_EQ(0, run_command(child_command("fd-closed", {std::to_string(fileno(f))})));
    fclose(f);
}

TEST(ZeltoFopen, AnotherFailurePausesOnceAndGivesUp) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    TEMP_DIR dir;
    EXPECT_EQ(nullptr, zelto_fopen(dir.file("no-dir/f").c_str(), "w"));
    // errno must still tell the cause after the pause, since callers get nothing but a null
    // pointer.
    EXPECT_EQ(ENOENT, errno);
    EXPECT_LE(clock.naps().size(), 1u);
    EXPECT_LE(clock.elapsed(), 1.0);
}

TEST_F(InterruptedOpen, FifoDirectoryOrLinkToThemIsRefusedAtOnceInEveryMode) {
    INTERRUPTING_TIMER timer;  // a blocking open would end in EINTR rather than hang the test
    ASSERT_EQ(0, symlink(fifo.c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    // The link leads to the FIFO, so it must fail with the same error: the type that counts is
    // that of the target.
    struct {
        const char* name;
        int error;
    } targets[] = {{"fifo", EINVAL}, {"link", EINVAL}, {"d", EISDIR}};
    for (auto& t : targets) {
        for (const char* mode : {"r", "rb", "r+", "w", "a"}) {
            // Cleared before each open so that an error left by the previous round can't satisfy
            // the check.
            errno = 0;
            FILE* f = zelto_fopen(dir.file(t.name).c_str(), mode);
            EXPECT_EQ(nullptr, f) << t.name << " " << mode;
            if (f) fclose(f);
            // Opening a FIFO for writing without a reader fails with ENXIO before the check.
            bool fifo_write = t.error == EINVAL && mode[0] != 'r' && errno == ENXIO;
            if (!fifo_write) {
                EXPECT_EQ(t.error, errno) << t.name << " " << mode;
            }
        }
    }
    // No retries: one pause of at most a second per refusal.
    EXPECT_LE(clock.naps().size(), 15u);
}

TEST(ZeltoFopen, RegularFileThroughALinkIsOpenedAndBlocksAsUsual) {
    TEMP_DIR dir;
    write_text(dir.file("f"), "abc");
    ASSERT_EQ(0, symlink(dir.file("f").c_str(), dir.file("link").c_str()));
    FILE* f = zelto_fopen(dir.file("link").c_str(), "r");
    ASSERT_NE(nullptr, f);
    // The stream must be in blocking mode, whatever flags the open used to avoid hanging on a
    // FIFO; otherwise later reads would not behave as callers expect.
    EXPECT_FALSE(fcntl(fileno(f), F_GETFL) & O_NONBLOCK);
    char buf[8] = {};
    EXPECT_EQ(3u, fread(buf, 1, sizeof(buf), f));
    fclose(f);
}

TEST(ZeltoFopen, NewFilesGetNoGroupOrWorldWriteWhateverTheMask) {
    TEMP_DIR dir;
    write_text(dir.file("src"), "x");
    chmod(dir.file("src").c_str(), 0666);
    // With a mask of 0 the system removes no bits, so the modes seen below are exactly those the
    // functions asked for.
    mode_t old_mask = umask(0);
    for (const char* mode : {"w", "wb", "a", "w+"}) {
        std::string path = dir.file(std::string("new-") + mode);
        FILE* f = zelto_fopen(path.c_str(), mode);
        ASSERT_NE(nullptr, f) << mode;
        fclose(f);
    }
    // The source is 0666 and the copy must come out as 0644: the mode is copied, but without write
    // permission for group and world.
    int copied = zelto_copy(dir.file("src").c_str(), dir.file("copy").c_str());
    // The mask is put back before the results are checked, as it applies to the whole process and
    // later tests create files too.
    umask(old_mask);
    EXPECT_EQ(0, copied);
    for (const char* mode : {"w", "wb", "a", "w+"}) {
        EXPECT_EQ(0644u, mode_of(dir.file(std::string("new-") + mode))) << mode;
    }
    EXPECT_EQ(0644u, mode_of(dir.file("copy")));
}

TEST(ZeltoDeleteFile, MissingIsFineAndAFileGoes) {
    TEMP_DIR dir;
    // Deleting what isn't there counts as success, so callers need not check first.
    EXPECT_EQ(0, zelto_delete_file(dir.file("missing").c_str()));
    write_text(dir.file("f"), "x");
    EXPECT_EQ(0, zelto_delete_file(dir.file("f").c_str()));
    EXPECT_FALSE(file_present(dir.file("f")));
}

TEST(ZeltoDeleteFile, RetriesForFiveSecondsThenRecordsThePath) {
    // unlink() of a directory fails whatever our privileges.
    TEMP_DIR dir;
    std::string stuck = dir.file("stuck");
    ASSERT_EQ(0, mkdir(stuck.c_str(), 0700));
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    // Emptied first, so that a path recorded by an earlier failure can't satisfy the check below.
    zelto_failed_file[0] = 0;
    EXPECT_EQ(ERR_UNLINK, zelto_delete_file(stuck.c_str()));
    EXPECT_STREQ(stuck.c_str(), zelto_failed_file);
    EXPECT_GT(clock.elapsed(), 5);
    // Retrying goes on until more than 5 seconds have passed, and one nap is at most 2 seconds, so
    // the last one may start just before the limit: 5 + 2 = 7, with 0.01 for rounding.
    EXPECT_LE(clock.elapsed(), 7.01);
    for (double nap : clock.naps()) EXPECT_LE(nap, 2.0);
}

TEST(ZeltoDeleteFile, SucceedsWhenTheFileFreesUpDuringTheRetries) {
    TEMP_DIR dir;
    std::string path = dir.file("busy");
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    // The action runs when the virtual clock reaches 1.5 seconds, in the middle of the retries,
    // and swaps the undeletable directory for a plain file.
    clock.at(1.5, [&] {
        rmdir(path.c_str());
        write_text(path, "now a plain file");
    });
    EXPECT_EQ(0, zelto_delete_file(path.c_str()));
    EXPECT_FALSE(file_present(path));
    EXPECT_GE(clock.elapsed(), 1.5);
    // Staying under 5 seconds shows that the delete stopped retrying as soon as it succeeded.
    EXPECT_LT(clock.elapsed(), 5);
}

TEST(ZeltoCopy, CopiesContentAndKeepsModeAndOwner) {
    TEMP_DIR dir;
    std::string content;
    // Steps of 7 run through all 256 byte values, as 7 and 256 share no factor. Zero bytes and
    // newlines are thus included, and a copy that handled the content as text would be caught.
    for (int i = 0; i < 200000; i++) content += char(i * 7);
    write_text(dir.file("src"), content);
    // 0640 holds no write bit for group or world, so nothing is taken away and the mode must
    // arrive whole.
    ASSERT_EQ(0, chmod(dir.file("src").c_str(), 0640));
    EXPECT_EQ(0, zelto_copy(dir.file("src").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(content, read_text(dir.file("dst")));
    EXPECT_EQ(0640u, mode_of(dir.file("dst")));
    struct stat a, b;
    ASSERT_EQ(0, stat(dir.file("src").c_str(), &a));
    ASSERT_EQ(0, stat(dir.file("dst").c_str(), &b));
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
}

TEST(ZeltoCopy, OwnerIsCopiedWhenAllowed) {
    // An ordinary user may not give a file to another owner, so the setup itself would fail.
    if (getuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    TEMP_DIR dir;
    write_text(dir.file("src"), "x");
    // An owner other than the one running the test, so an owner that was not copied shows as 0
    // instead of 65534.
    ASSERT_EQ(0, chown(dir.file("src").c_str(), 65534, 65534));
    EXPECT_EQ(0, zelto_copy(dir.file("src").c_str(), dir.file("dst").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("dst").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
}

TEST(ZeltoCopy, EmptyFileMakesAnEmptyCopyAndAnExistingDestinationIsReplaced) {
    TEMP_DIR dir;
    write_text(dir.file("empty"), "");
    // The old content is longer than the empty new one, so a copy that didn't truncate the
    // destination would leave it readable.
    write_text(dir.file("dst"), "old content");
    EXPECT_EQ(0, zelto_copy(dir.file("empty").c_str(), dir.file("dst").c_str()));
    EXPECT_EQ("", read_text(dir.file("dst")));
}

TEST(ZeltoCopy, FailuresAreReported) {
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    TEMP_DIR dir;
    // Far larger than the 1000 bytes allowed in the last case, so the write must hit the limit
    // there. SIGXFSZ is ignored in that child because its default action would end the process
    // before the copy could report ERR_FWRITE.
    write_text(dir.file("src"), std::string(100000, 'x'));
    EXPECT_EQ(ERR_FOPEN, zelto_copy(dir.file("missing").c_str(), dir.file("dst").c_str()));
    // A destination that can't be opened gives the same code as a missing source, so callers can't
    // tell the two apart by the return value.
    EXPECT_EQ(ERR_FOPEN, zelto_copy(dir.file("src").c_str(), dir.file("no-dir/dst").c_str()));
    // A full device fails the write; a directory as the source fails the read, which must
    // not pass for an empty file.
    // (A device or a directory is no regular file and is refused at the open.)
    if (file_present("/dev/full")) {
        EXPECT_EQ(ERR_FOPEN, zelto_copy(dir.file("src").c_str(), "/dev/full"));
    }
    EXPECT_EQ(ERR_FOPEN, zelto_copy(dir.path().c_str(), dir.file("dst2").c_str()));
    // A file-size limit fails the write.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 1000;
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(zelto_copy(dir.file("src").c_str(), dir.file("dst3").c_str()) == ERR_FWRITE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ZeltoMkdir, NewDirectoryGets771WhateverTheMask) {
    TEMP_DIR dir;
    // Under this mask a plain mkdir with 0771 would give 0700, so the test fails unless the
    // function works around the mask.
    mode_t old_mask = umask(077);
    int r = zelto_mkdir(dir.file("d").c_str());
    umask(old_mask);
    EXPECT_EQ(0, r);
    EXPECT_EQ(0771u, mode_of(dir.file("d")));
    // The mask of the process is left as it was.
    mode_t now = umask(old_mask);
    // umask() returns the former value when it sets one, so the mask can only be read by setting
    // it. The value set is the old one, which changes nothing.
    EXPECT_EQ(old_mask, now);
}

TEST(ZeltoMkdir, ExistingDirectoryIsLeftAloneAndFailuresAreReported) {
    TEMP_DIR dir;
    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    // Sets the mode explicitly, so that the check for 0700 doesn't depend on the mask in force at
    // the mkdir.
    ASSERT_EQ(0, chmod(dir.file("d").c_str(), 0700));
    EXPECT_EQ(0, zelto_mkdir(dir.file("d").c_str()));
    // The mode must not become 0771: an existing directory counts as success but isn't adjusted.
    EXPECT_EQ(0700u, mode_of(dir.file("d")));
    EXPECT_EQ(ERR_MKDIR, zelto_mkdir(dir.file("no-parent/d").c_str()));
    write_text(dir.file("f"), "");
    // Something else under the name is no directory, so "already exists" alone must not count as
    // success.
    EXPECT_EQ(ERR_MKDIR, zelto_mkdir(dir.file("f").c_str()));
}

TEST(ZeltoRename, RenamesWithinAFileSystem) {
    TEMP_DIR dir;
    write_text(dir.file("a"), "content");
    EXPECT_EQ(0, zelto_rename(dir.file("a").c_str(), dir.file("b").c_str()));
    EXPECT_FALSE(file_present(dir.file("a")));
    EXPECT_EQ("content", read_text(dir.file("b")));
}

TEST(ZeltoRename, AcrossFileSystemsTheMoveUtilityGetsEachPathWhole) {
    TEMP_DIR dir;
    struct stat a, b;
    // rename() works only within one file system. With equal device numbers the move utility would
    // never be needed and the test would prove nothing.
    if (stat(dir.path().c_str(), &a) || stat("/dev/shm", &b) || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than " << dir.path();
    }
    char cwd[1024];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // Working inside the directory lets the path be relative, so that it really begins with the
    // dash of "-f".
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    // Blanks, quotes, shell syntax and a leading dash must not change what the move does.
    std::string name = "-f 'x' \"y\"; touch pwned $(touch pwned2) `touch pwned3`";
    write_text(name, "moved");
    // The process number keeps test runs side by side from using the same name in the shared
    // directory.
    std::string target = "/dev/shm/havrel-rename-" + std::to_string(getpid()) + " $(x)";
    int r = zelto_rename(name.c_str(), target.c_str());
    bool gone = !file_present(name);
    // Everything is read into variables, then the target is removed and the directory restored,
    // before the expectations run. A failure thus leaves no file in /dev/shm.
    std::string moved = read_text(target);
    unlink(target.c_str());
    // If a shell had interpreted the name, one of its touch commands would have left a file here.
    bool injected = file_present("pwned") || file_present("pwned2") || file_present("pwned3");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, r);
    EXPECT_TRUE(gone);
    EXPECT_EQ("moved", moved);
    EXPECT_FALSE(injected);
}

TEST(ZeltoRename, FailureIsRetriedForFiveSeconds) {
    TEMP_DIR dir;
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    testing::internal::CaptureStderr();  // the move utility says why it failed
    // The source never appears, so each attempt fails and the retries run to their limit. The
    // clock is virtual, so this takes no real time.
    EXPECT_EQ(ERR_RENAME, zelto_rename(dir.file("missing").c_str(), dir.file("b").c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_GE(clock.elapsed(), 5);
    EXPECT_LT(clock.elapsed(), 7.01);
}

TEST(ZeltoMakeDirs, CreatesEveryDirectoryButTheLastComponent) {
    TEMP_DIR dir;
    // The double slash must not count as a component with an empty name.
    EXPECT_EQ(0, zelto_make_dirs(dir.path().c_str(), "a/b//c/file.txt"));
    EXPECT_TRUE(is_dir(dir.file("a/b/c").c_str()));
    EXPECT_FALSE(file_present(dir.file("a/b/c/file.txt")));
    EXPECT_EQ(0771u, mode_of(dir.file("a/b")));
    // A path without a slash has no directories to make, and its only component is the file, which
    // is left to the caller.
    EXPECT_EQ(0, zelto_make_dirs(dir.path().c_str(), "plain"));
    EXPECT_FALSE(file_present(dir.file("plain")));
    write_text(dir.file("f"), "");
    // "f" is a plain file, so "g" can't be created below it.
    EXPECT_EQ(ERR_MKDIR, zelto_make_dirs(dir.path().c_str(), "f/g/h"));
    // The two lengths add up to 1024 even before the slash between them and the closing zero byte,
    // so the joined path must be refused instead of cut short.
    std::string longpath(1024 - dir.path().size(), 'x');
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, zelto_make_dirs(dir.path().c_str(), longpath.c_str()));
}

TEST(DirScanner, SkipsHiddenEntries) {
    TEMP_DIR dir;
    write_text(dir.file(".hidden"), "");
    write_text(dir.file("a"), "");
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    EXPECT_EQ(std::set<std::string>({"a", "sub"}), scan_all(dir.path()));
    DirScanner missing(dir.file("missing"));
    // The constructor can't return an error; a null dir is the sign of a failed open, and scan()
    // then reports the end at once.
    EXPECT_EQ(nullptr, missing.dir);
    std::string name = "unchanged";
    EXPECT_FALSE(missing.scan(name));
    EXPECT_EQ("unchanged", name);
}

TEST(DirScan, ListsHiddenEntriesButNotDotsAndEndsWithReaddirError) {
    TEMP_DIR dir;
    write_text(dir.file(".hidden"), "");
    write_text(dir.file("a"), "");
    DIR* d = dir_open(dir.path().c_str());
    ASSERT_NE(nullptr, d);
    std::set<std::string> names;
    char buf[256];
    while (dir_scan(buf, d, sizeof(buf)) == 0) names.insert(buf);
    // Asking again after the end gives the same code, so the end of the list and a read error look
    // alike to the caller.
    EXPECT_EQ(ERR_READDIR, dir_scan(buf, d, sizeof(buf)));
    dir_close(d);
    // Closing a null handle must do nothing, so cleanup code can call it after a failed dir_open.
    dir_close(nullptr);
    EXPECT_EQ(std::set<std::string>({".hidden", "a"}), names);

    d = dir_open(dir.path().c_str());
    // Room for two characters and the closing zero byte: ".hidden" has to be cut to ".h", while
    // "a" fits. The call still returns 0 for a name that was cut.
    char tiny[3];
    ASSERT_EQ(0, dir_scan(tiny, d, sizeof(tiny)));
    EXPECT_LE(strlen(tiny), 2u);
    dir_close(d);
    EXPECT_EQ(nullptr, dir_open(dir.file("missing").c_str()));
}

TEST(IsDirEmpty, OnlyDotsOrUnopenableCountAsEmpty) {
    TEMP_DIR dir;
    EXPECT_TRUE(is_dir_empty(dir.path().c_str()));
    // An answer of "empty" doesn't prove that the directory exists or can be read.
    EXPECT_TRUE(is_dir_empty(dir.file("missing").c_str()));
    write_text(dir.file(".h"), "");
    EXPECT_FALSE(is_dir_empty(dir.path().c_str()));
}

TEST(CleanOutDir, EmptiesTheTreeButNeverFollowsALinkOut) {
    TEMP_DIR dir, outside;
    write_text(outside.file("precious"), "keep me");
    std::string root = dir.file("root");
    ASSERT_EQ(0, mkdir(root.c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir((root + "/sub/deeper").c_str(), 0700));
    write_text(root + "/f", "1");
    write_text(root + "/.hidden", "2");
    write_text(root + "/sub/deeper/g", "3");
    // The link itself has to go, while the directory behind it keeps its content. Treating it as a
    // subdirectory would delete the file outside the tree.
    ASSERT_EQ(0, symlink(outside.path().c_str(), (root + "/link-out").c_str()));
    // A link without a target must be removed as well; code that looked only at targets would take
    // it for missing and leave it.
    ASSERT_EQ(0, symlink("/nonexistent", (root + "/dangling").c_str()));
    EXPECT_EQ(0, clean_out_dir(root.c_str()));
    // Only the content goes; the directory that was named stays.
    EXPECT_TRUE(is_dir(root.c_str()));
    EXPECT_TRUE(is_dir_empty(root.c_str()));
    EXPECT_EQ("keep me", read_text(outside.file("precious")));
    // A missing directory has nothing to clean and counts as success.
    EXPECT_EQ(0, clean_out_dir(dir.file("missing").c_str()));
}

TEST(DirSize, SumsRegularFilesAndOptionallySubdirectories) {
    TEMP_DIR dir;
    write_text(dir.file("a"), std::string(10, 'x'));
    write_text(dir.file(".b"), std::string(20, 'x'));
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
    write_text(dir.file("sub/c"), std::string(30, 'x'));
    ASSERT_EQ(0, symlink(dir.file("a").c_str(), dir.file("link").c_str()));
    double size = -1;
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, true));
    // 10 + 20 for the two files here and 30 in the subdirectory. The link isn't counted; following
    // it would add another 10 and give 70.
    EXPECT_EQ(60, size);
    EXPECT_EQ(0, dir_size(dir.path().c_str(), size, false));
    // Without subdirectories 10 + 20 remain. The result replaces the 60 of the earlier call and
    // isn't added to it.
    EXPECT_EQ(30, size);
    EXPECT_EQ(ERR_OPENDIR, dir_size(dir.file("missing").c_str(), size));
    // On failure the size is set to 0, so the caller loses the former value and must look at the
    // return code.
    EXPECT_EQ(0, size);
}

TEST(FileLock, ASecondProcessIsRefusedUntilTheHolderLetsGo) {
    TEMP_DIR dir;
    std::string path = dir.file("zelto_lockfile");
    // The holder has to be another process: locks taken with fcntl() don't conflict within one
    // process.
    pid_t holder = spawn_command(child_command("lock", {path, dir.file("ready"), dir.file("go")}));
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(wait_until([&] { return file_present(dir.file("ready")); }, 10));

    FILE_LOCK lock;
    EXPECT_EQ(ERR_FCNTL, lock.lock(path.c_str()));
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);  // kept open for the retry

    write_text(dir.file("go"), "");
    // Waiting for the child's end makes sure its lock is gone before the retry. The child never
    // deletes the file, so the path still names the same one.
    EXPECT_EQ(0, wait_exit_status(holder));
    // The file is still the one the path names: the retry reuses the descriptor.
    EXPECT_EQ(0, lock.lock(path.c_str()));
    EXPECT_TRUE(lock.locked);
    // The same descriptor number shows that the retry didn't open the file again.
    EXPECT_EQ(fd, lock.fd);
    EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);

    // Now this process holds it: another one is refused.
    EXPECT_EQ(-ERR_FCNTL, run_command(child_command("try-lock", {path})));
    EXPECT_EQ(0, lock.unlock(path.c_str()));
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(lock.locked);
    // Unlock also deletes the lock file, so the next process has to create it anew.
    EXPECT_FALSE(file_present(path));
    EXPECT_EQ(0, run_command(child_command("try-lock", {path})));
}

TEST(FileLock, AWaiterNeverRunsBesideTheInstanceThatCameAfterTheHoldersExit) {
    TEMP_DIR dir;
    std::string path = dir.file("zelto_lockfile");
    pid_t first =
        spawn_command(child_command("lock-release", {path, dir.file("ready1"), dir.file("go1")}));
    ASSERT_TRUE(wait_until([&] { return file_present(dir.file("ready1")); }, 10));
    // This process is the second instance: refused, it keeps its descriptor for the retry.
    FILE_LOCK second;
    // The descriptor kept after this refusal refers to the first instance's file, which is about
    // to lose its name.
    ASSERT_EQ(ERR_FCNTL, second.lock(path.c_str()));
    // The first instance ends and deletes its lock file; a third one starts and locks anew.
    write_text(dir.file("go1"), "");
    // After this the old file lives on only through the descriptor held here. Its lock is free,
    // but it no longer keeps anyone out, since newcomers open the path.
    ASSERT_EQ(0, wait_exit_status(first));
    pid_t third = spawn_command(child_command("lock", {path, dir.file("ready3"), dir.file("go3")}));
    ASSERT_TRUE(wait_until([&] { return file_present(dir.file("ready3")); }, 10));
    // The retry must not take the deleted file's lock beside the third instance.
    EXPECT_EQ(ERR_FCNTL, second.lock(path.c_str()));
    EXPECT_FALSE(second.locked);
    write_text(dir.file("go3"), "");
    ASSERT_EQ(0, wait_exit_status(third));
    // The third instance ended without unlocking, so its file is still there and free, and now the
    // retry may succeed.
    EXPECT_EQ(0, second.lock(path.c_str()));
    struct stat by_fd, by_path;
    ASSERT_EQ(0, fstat(second.fd, &by_fd));
    ASSERT_EQ(0, stat(path.c_str(), &by_path));
    // Equal inode numbers prove that the lock is held on the file the path names now and not on
    // the deleted one.
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ(-ERR_FCNTL, run_command(child_command("try-lock", {path})));
}

TEST(FileLock, UnlockNeverDeletesAFileAnotherInstanceHolds) {
    TEMP_DIR dir;
    std::string path = dir.file("zelto_lockfile");
    FILE_LOCK mine;
    ASSERT_EQ(0, mine.lock(path.c_str()));
    // The path now names another instance's live lock file.
    ASSERT_EQ(0, unlink(path.c_str()));
    pid_t other = spawn_command(child_command("lock", {path, dir.file("ready"), dir.file("go")}));
    ASSERT_TRUE(wait_until([&] { return file_present(dir.file("ready")); }, 10));
    // Unlock still succeeds: its own lock is released, and leaving the other file alone is no
    // error.
    EXPECT_EQ(0, mine.unlock(path.c_str()));
    EXPECT_TRUE(file_present(path));
    // A refusal shows that the other instance's lock is still in force, beyond the file merely
    // being there.
    EXPECT_EQ(-ERR_FCNTL, run_command(child_command("try-lock", {path})));
    write_text(dir.file("go"), "");
    EXPECT_EQ(0, wait_exit_status(other));
}

TEST(FileLock, NewFileGetsNoGroupOrWorldWriteAndAnUnopenableOneIsErrOpen) {
    TEMP_DIR dir;
    mode_t old_mask = umask(0);
    {
        // The inner block ends the object's life without a call to unlock, so that the
        // destructor's effect on the file can be checked.
        FILE_LOCK lock;
        EXPECT_EQ(0, lock.lock(dir.file("l").c_str()));
    }
    umask(old_mask);
    EXPECT_EQ(0644u, mode_of(dir.file("l")));
    EXPECT_TRUE(file_present(dir.file("l")));  // the destructor only closes
    FILE_LOCK lock;
    EXPECT_EQ(ERR_OPEN, lock.lock(dir.file("no-dir/l").c_str()));
    // Nothing was opened, so no descriptor may be kept for a retry, unlike after a refused lock.
    EXPECT_EQ(-1, lock.fd);
}

TEST(SmallFileOps, TouchTruncateRmdirChownGetcwd) {
    TEMP_DIR dir;
    std::string f = dir.file("f");
    EXPECT_EQ(0, zelto_touch_file(f.c_str()));
    EXPECT_EQ("", read_text(f));
    write_text(f, "content");
    // Touching a file that exists must not empty it.
    EXPECT_EQ(0, zelto_touch_file(f.c_str()));
    EXPECT_EQ("content", read_text(f));
    // The failure is a plain -1 here and not one of the ERR_ codes that the neighbouring functions
    // return.
    EXPECT_EQ(-1, zelto_touch_file(dir.file("no-dir/f").c_str()));

    EXPECT_EQ(0, zelto_truncate(f.c_str(), 3));
    EXPECT_EQ("con", read_text(f));
    EXPECT_EQ(ERR_TRUNCATE, zelto_truncate(dir.file("missing").c_str(), 0));

    ASSERT_EQ(0, mkdir(dir.file("d").c_str(), 0700));
    EXPECT_EQ(0, zelto_rmdir(dir.file("d").c_str()));
    // The directory is already gone. Unlike deleting a missing file, removing a missing directory
    // is an error.
    EXPECT_EQ(ERR_RMDIR, zelto_rmdir(dir.file("d").c_str()));

    EXPECT_EQ(0, zelto_chown(dir.file("missing").c_str(), 0));  // group 0: nothing done
    // A user may give a file to a group of their own. Group 0 would mean "do nothing" to the
    // function, so a process running in group 0 uses group 1 instead.
    EXPECT_EQ(0, zelto_chown(f.c_str(), getgid() ? getgid() : 1));
    EXPECT_EQ(ERR_CHOWN, zelto_chown(dir.file("missing").c_str(), 1));

    char buf[ZELTO_PATH_MAX], expected[ZELTO_PATH_MAX];
    ASSERT_TRUE(getcwd(expected, sizeof(expected)));
    EXPECT_EQ(0, zelto_getcwd(buf));
    EXPECT_STREQ(expected, buf);
}

TEST(RelativeToAbsolute, PrefixesTheCurrentDirectory) {
    char cwd[ZELTO_PATH_MAX], path[ZELTO_PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(0, relative_to_absolute("", path));
    // An empty name gives the current directory without a slash at its end.
    EXPECT_STREQ(cwd, path);
    EXPECT_EQ(0, relative_to_absolute("a/b", path));
    EXPECT_EQ(std::string(cwd) + "/a/b", path);
    // A path that is already absolute comes back unchanged.
    EXPECT_EQ(0, relative_to_absolute("/already/absolute", path));
    EXPECT_STREQ("/already/absolute", path);
    std::string longname(ZELTO_PATH_MAX, 'n');
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, relative_to_absolute(longname.c_str(), path));
    // After an overflow the buffer still holds a terminated string, cut to the longest length that
    // fits, one less than its size.
    EXPECT_EQ(ZELTO_PATH_MAX - 1u, strlen(path));
}

TEST(FilesystemInfo, TotalAndFreeBytes) {
    TEMP_DIR dir;
    double total = 0, free_space = 0;
    EXPECT_EQ(0, get_filesystem_info(total, free_space, dir.path().c_str()));
    EXPECT_GT(total, 0);
    EXPECT_GE(free_space, 0);
    // Free space may equal the total on an empty file system, so the bounds include equality.
    EXPECT_LE(free_space, total);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_STATFS, get_filesystem_info(total, free_space, dir.file("missing").c_str()));
    // Position 0 means that the message begins with "statvfs: ", so the log names the call that
    // failed.
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("statvfs: "));
}
