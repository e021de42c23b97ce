/*
 * Tests a FloppyIO channel that passes text between a host end and a guest end through one image
 * file of 28672 bytes. The tests drive an end through its public calls, or close its stream to
 * force failures. They then check the object's public fields and read the file on their own to see
 * what really arrived. Where an end has to wait for the other, a virtual clock runs scheduled
 * events that play the guest, while one test uses a real child process instead.
 */
#include "floppyio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "test_support.h"

namespace {

// Two message areas come first and one flag byte for each direction last: 2 * 14335 + 2 = 28672.
// The host writes at 0 and raises byte 28670; the guest writes at 14335 and raises byte 28671.
const size_t IMAGE = 28672;
const size_t AREA = 14335;
const size_t HOST_TO_GUEST = 0;
const size_t GUEST_TO_HOST = 14335;
const size_t HOST_TO_GUEST_FLAG = 28670;
const size_t GUEST_TO_HOST_FLAG = 28671;

// One byte of the image, read past every stream buffer.
int byte_at(const std::string& path, size_t offset) {
    // A descriptor of its own sees only what has reached the file, so bytes a sender left
    // unflushed would show up here as missing.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    // Unsigned keeps file bytes within 0 to 255, so -1 can only mean a failed open or a read that
    // got nothing, such as one past the end.
    unsigned char b;
    ssize_t n = pread(fd, &b, 1, off_t(offset));
    close(fd);
    return n == 1 ? b : -1;
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper but not the
// calling test. Without O_CREAT or O_TRUNC a missing image is a failure, and the bytes around the
// written range stay as they were.
void put_bytes(const std::string& path, size_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), off_t(offset)));
    close(fd);
}

// Checks the half-open range from `from` up to but excluding `to`. The caller must keep `to`
// within s.size(), as indexing does no bounds check.
bool all_zero(const std::string& s, size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
        if (s[i]) return false;
    }
    return true;
}

// The guest's end in another process: waits for the host's message and answers "echo:" + it.
CHILD_MODE child_guest_echo("guest-echo", [](int, char** argv) {
    std::string image = argv[1];
    // F_NORESET matters here: the host may already have sent its message when this process starts,
    // and zeroing the image would wipe it.
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    if (!guest.ready()) return 2;
    // This end is not synchronised, so receive would read the area whatever the flag says; polling
    // the flag first makes sure the message is there. Each failing step has its own exit code, 2
    // to 5, which the parent sees in place of 0.
    if (!wait_until([&] { return byte_at(image, HOST_TO_GUEST_FLAG) == 1; }, 10)) return 3;
    std::string message;
    if (guest.receive(&message) < 0) return 4;
    if (guest.send("echo:" + message) < 0) return 5;
    return 0;
});

// Both ends on one image in this process, the host synchronised, on a virtual clock whose
// scheduled events play the guest.
class SynchronisedPair : public testing::Test {
protected:
    // Declaration order is construction order and matters here: path needs dir, installed needs
    // clock, and host must create the image before guest opens it with F_NOCREATE.
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed{clock};
    FloppyIO host{path.c_str(), F_SYNCED};
    // Not synchronised, because its calls run from clock events while the host is blocked waiting;
    // a guest that waited for the host in turn could not be answered.
    FloppyIO guest{path.c_str(), F_GUEST | F_NOCREATE | F_NORESET};
};

}  // namespace

TEST(FloppyIO, FreshHostChannelIsAZeroedImageWithTheHostLayout) {
    TEMP_DIR dir;
    std::string path = dir.file("floppy_7.img");
    // Leftover content under the same name shows that opening with default flags discards it and
    // brings the file to full size.
    write_text(path, "old content that must go");
    FloppyIO host(path.c_str());
    ASSERT_TRUE(host.ready());
    std::string image = read_text(path);
    ASSERT_EQ(IMAGE, image.size());
    EXPECT_TRUE(all_zero(image, 0, IMAGE));
    EXPECT_EQ(14335, host.inputOffset);
    EXPECT_EQ(14335, host.inputSize);
    EXPECT_EQ(0, host.outputOffset);
    EXPECT_EQ(14335, host.outputSize);
    EXPECT_EQ(28671, host.inputControlOffset);
    EXPECT_EQ(28670, host.outputControlOffset);
    EXPECT_FALSE(host.synchronized);
    EXPECT_EQ(5, host.timeout);
    EXPECT_EQ(0, host.errorCode);
    EXPECT_EQ("", host.errorText);
    EXPECT_FALSE(host.useExceptions);
    EXPECT_EQ(28672, host.imageSize);
}

TEST(FloppyIO, GuestEndSwapsTheAreasAndControlBytes) {
    TEMP_DIR dir;
    // No F_NOCREATE here, so the guest end creates the image itself and needs no host to have run
    // before.
    FloppyIO guest(dir.file("f.img").c_str(), F_GUEST | F_SYNCED);
    ASSERT_TRUE(guest.ready());
    EXPECT_EQ(0, guest.inputOffset);
    EXPECT_EQ(14335, guest.outputOffset);
    EXPECT_EQ(28670, guest.inputControlOffset);
    EXPECT_EQ(28671, guest.outputControlOffset);
    EXPECT_TRUE(guest.synchronized);
}

TEST(FloppyIO, SendCutsAtTheAreaLeavingAZeroAndSetsTheFlag) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    FloppyIO host(path.c_str());
    std::string text;
    // A repeating alphabet rather than one letter, so text copied from the wrong position would
    // not compare equal.
    for (int i = 0; i < 20000; i++) text += char('A' + i % 26);
    // The area holds 14335 bytes and the last stays zero, leaving 14334 for text. The result is
    // the number of bytes taken, so a caller can tell that 20000 were cut.
    EXPECT_EQ(14334, host.send(text));
    std::string image = read_text(path);
    ASSERT_EQ(IMAGE, image.size());
    EXPECT_EQ(text.substr(0, 14334), image.substr(HOST_TO_GUEST, 14334));
    EXPECT_EQ(0, image[14334]);
    EXPECT_TRUE(all_zero(image, GUEST_TO_HOST, GUEST_TO_HOST + AREA));
    EXPECT_EQ(1, image[HOST_TO_GUEST_FLAG]);
    EXPECT_EQ(0, image[GUEST_TO_HOST_FLAG]);

    // A shorter message overwrites the whole area, so nothing of the old one is left.
    EXPECT_EQ(2, host.send("hi"));
    image = read_text(path);
    EXPECT_EQ("hi", image.substr(0, 2));
    EXPECT_TRUE(all_zero(image, 2, AREA));
    // An empty message is still a message: it returns 0, which is a length and not an error,
    // blanks the area and leaves the flag at 1.
    EXPECT_EQ(0, host.send(""));
    image = read_text(path);
    EXPECT_TRUE(all_zero(image, 0, AREA));
    EXPECT_EQ(1, image[HOST_TO_GUEST_FLAG]);
    EXPECT_EQ(IMAGE, image.size());
}

TEST(FloppyIO, HostReceivesWhatTheGuestWroteAndClearsItsFlag) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    FloppyIO host(path.c_str());
    // Plays the guest with raw writes, so receiving is tested without relying on send.
    put_bytes(path, GUEST_TO_HOST, "hello");
    put_bytes(path, GUEST_TO_HOST_FLAG, std::string(1, '\1'));
    std::string answer;
    EXPECT_EQ(5, host.receive(&answer));
    EXPECT_EQ("hello", answer);
    EXPECT_EQ(0, byte_at(path, GUEST_TO_HOST_FLAG));
    // The call without an argument hands back the text of the last receive.
    EXPECT_EQ("hello", host.receive());
    // Without synchronisation the area is read whatever the flag says.
    EXPECT_EQ(5, host.receive(&answer));
    EXPECT_EQ("hello", answer);
    // An area without a zero byte gives all of it.
    put_bytes(path, GUEST_TO_HOST, std::string(AREA, 'z'));
    // One byte more than send can ever place, since receive stops at the first zero or at the end
    // of the area.
    EXPECT_EQ(int(AREA), host.receive(&answer));
    EXPECT_EQ(std::string(AREA, 'z'), answer);
}

TEST(FloppyIO, LastReceivedTextIsSharedAndSurvivesFailures) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    FloppyIO host(path.c_str());
    put_bytes(path, GUEST_TO_HOST, "shared text");
    // A null target is allowed: the length is still returned and the text is kept for the call
    // without an argument.
    ASSERT_EQ(11, host.receive(nullptr));
    // This end has its own zeroed image, so the text it returns next can only come from storage
    // shared between objects.
    FloppyIO other(dir.file("g.img").c_str());
    EXPECT_EQ("shared text", other.receive());
    other.stream->close();
    std::string answer;
    // A failed receive must leave the shared text alone, which the next line checks.
    EXPECT_EQ(FLOPPY_ERR_IO, other.receive(&answer));
    EXPECT_EQ("shared text", other.receive());
}

TEST(FloppyIO, HostAndGuestInTwoProcessesExchangeMessages) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    FloppyIO host(path.c_str());
    ASSERT_TRUE(host.ready());
    // Spawned only after the host is constructed, because that constructor zeroes the image and
    // the guest expects to find it there.
    int pid = spawn_command(child_command("guest-echo", {path}));
    ASSERT_GT(pid, 0);

    EXPECT_EQ(19, host.send("hello from the host"));
    // The host is not synchronised either, so it must see the guest's flag before receiving or it
    // could read an area not yet filled. The guest clears the host's flag before it answers, so
    // that flag is already 0 once this wait succeeds.
    ASSERT_TRUE(wait_until([&] { return byte_at(path, GUEST_TO_HOST_FLAG) == 1; }, 10));
    EXPECT_EQ(0, byte_at(path, HOST_TO_GUEST_FLAG));  // the guest took the message
    std::string answer;
    // "echo:" adds 5 characters to the 19 that were sent, giving 24.
    EXPECT_EQ(24, host.receive(&answer));
    EXPECT_EQ("echo:hello from the host", answer);
    EXPECT_EQ(0, byte_at(path, GUEST_TO_HOST_FLAG));
    EXPECT_EQ(0, wait_exit_status(pid));
}

TEST_F(SynchronisedPair, SendAndReceiveWaitForTheOtherEnd) {
    ASSERT_TRUE(host.ready());
    ASSERT_TRUE(guest.ready());

    std::string got;
    // Scheduled before send, because send does not return until the guest has cleared the flag;
    // the event fires while the host is waiting.
    clock.at(1.0, [&] { guest.receive(&got); });
    EXPECT_EQ(7, host.send("sync me"));
    EXPECT_EQ("sync me", got);
    EXPECT_GE(clock.elapsed(), 1.0);
    // The upper bound limits how late the wait may notice the cleared flag: less than half a
    // second after the event at 1.0.
    EXPECT_LT(clock.elapsed(), 1.5);

    // The other direction: receive blocks until the guest's flag is raised, then takes the text
    // and clears the flag.
    clock.at(3.0, [&] { guest.send("reply"); });
    std::string answer;
    EXPECT_EQ(5, host.receive(&answer));
    EXPECT_EQ("reply", answer);
    EXPECT_GE(clock.elapsed(), 3.0);
    EXPECT_EQ(0, byte_at(path, GUEST_TO_HOST_FLAG));
    EXPECT_TRUE(host.ready());
}

TEST(FloppyIO, SynchronisedSendTimesOutWhenTheGuestNeverTakesTheMessage) {
    TEMP_DIR dir;
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    FloppyIO host(dir.file("f.img").c_str(), F_SYNCED);
    // No event is scheduled, so the flag stays raised until the default timeout of 5 runs out. The
    // bounds allow the wait to end up to 1.25 late but not early.
    EXPECT_EQ(FLOPPY_ERR_TIMEOUT, host.send("nobody listens"));
    EXPECT_GE(clock.elapsed(), 5.0);
    EXPECT_LE(clock.elapsed(), 6.25);
    EXPECT_EQ(FLOPPY_ERR_TIMEOUT, host.errorCode);
    EXPECT_EQ("Timed-out while waiting for sync!", host.errorText);
    // A timeout stays recorded on the object, so the next call is refused as not ready and wraps
    // the earlier text in parentheses.
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(FLOPPY_ERR_NOT_READY, host.send("again"));
    EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", host.errorText);
}

TEST_F(SynchronisedPair, ZeroTimeoutWaitsForEver) {
    // Zero means no limit. The event at 1000 lies far beyond the default of 5, and the virtual
    // clock spares the test the real wait.
    host.timeout = 0;
    clock.at(1000, [&] { guest.send("late"); });
    std::string answer;
    EXPECT_EQ(4, host.receive(&answer));
    EXPECT_EQ("late", answer);
    EXPECT_GE(clock.elapsed(), 1000);
}

TEST(FloppyIO, ErrorsNestNewestFirstUntilCleared) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    FloppyIO host(path.c_str());
    host.stream->close();
    // A closed stream is not refused up front: the first send gets as far as the I/O and reports
    // that. Only the error it records makes later calls fail as not ready.
    EXPECT_EQ(FLOPPY_ERR_IO, host.send("x"));
    EXPECT_EQ("I/O Stream reported no-good state while sending!", host.errorText);
    EXPECT_EQ(FLOPPY_ERR_NOT_READY, host.send("x"));
    EXPECT_EQ(FLOPPY_ERR_NOT_READY, host.errorCode);
    EXPECT_EQ("Stream is not ready! (I/O Stream reported no-good state while sending!)",
              host.errorText);
    std::string answer;
    EXPECT_EQ(FLOPPY_ERR_NOT_READY, host.receive(&answer));
    // reset is refused as well and adds its own layer, so the three "not ready" texts come from
    // send, receive and reset, around the first I/O error.
    host.reset();
    EXPECT_EQ(
        "Stream is not ready! (Stream is not ready! (Stream is not ready! (I/O Stream "
        "reported no-good state while sending!)))",
        host.errorText);

    host.clear();
    EXPECT_EQ(0, host.errorCode);
    EXPECT_EQ("", host.errorText);
    // clear drops the recorded error but does not reopen the stream, so the test does that itself.
    // Opening for both in and out without trunc keeps the image's content.
    host.stream->open(path, std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(2, host.send("ok"));
    EXPECT_EQ('o', byte_at(path, 0));
}

TEST(FloppyIO, ReceiveAndWaitReportTheirOwnTexts) {
    TEMP_DIR dir;
    FloppyIO host(dir.file("f.img").c_str());
    host.stream->close();
    std::string answer;
    EXPECT_EQ(FLOPPY_ERR_IO, host.receive(&answer));
    EXPECT_EQ("I/O Stream reported no-good state while receiving!", host.errorText);
    // Without this the next error would be nested around the previous one. The stream stays
    // closed, so the wait fails on I/O rather than timing out.
    host.clear();
    EXPECT_EQ(FLOPPY_ERR_IO, host.waitForSync(HOST_TO_GUEST_FLAG, 1, 5));
    EXPECT_EQ("I/O Stream reported no-good state while waiting for sync!", host.errorText);
}

TEST(FloppyIO, FailedCreationLeavesAnObjectThatIsNotReady) {
    TEMP_DIR dir;
    // The parent directory does not exist, so neither set of flags can create the file.
    std::string path = dir.file("no-dir/f.img");
    FloppyIO plain(path.c_str());
    EXPECT_FALSE(plain.ready());
    EXPECT_EQ(FLOPPY_ERR_CREATE, plain.errorCode);
    EXPECT_EQ("Error while creating floppy I/O file!", plain.errorText);
    EXPECT_EQ(FLOPPY_ERR_NOT_READY, plain.send("x"));

    FloppyIO nocreate(path.c_str(), F_NOCREATE);
    EXPECT_FALSE(nocreate.ready());
    EXPECT_EQ(
        "Error while creating floppy I/O file, because it wasn't found even though "
        "F_NOCREATE was specified!",
        nocreate.errorText);
}

TEST(FloppyIO, NoCreateKeepsAnExistingImageAndZeroesAMissingOne) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    {
        FloppyIO host(path.c_str());
        host.send("kept");
    }
    {
        FloppyIO again(path.c_str(), F_NOCREATE | F_NORESET);
        ASSERT_TRUE(again.ready());
    }
    EXPECT_EQ("kept", read_text(path).substr(0, 4));
    {
        FloppyIO reset(path.c_str(), F_NOCREATE);  // opened as it is, then zeroed
        ASSERT_TRUE(reset.ready());
    }
    EXPECT_TRUE(all_zero(read_text(path), 0, IMAGE));
    // Missing: created, and zeroed even though F_NORESET was asked for.
    std::string fresh = dir.file("fresh.img");
    FloppyIO created(fresh.c_str(), F_NOCREATE | F_NORESET);
    ASSERT_TRUE(created.ready());
    std::string image = read_text(fresh);
    EXPECT_EQ(IMAGE, image.size());
    EXPECT_TRUE(all_zero(image, 0, IMAGE));
}

TEST(FloppyIO, WithThrowErrorsAreFloppyIOExceptions) {
    TEMP_DIR dir;
    try {
        FloppyIO bad(dir.file("no-dir/f.img").c_str(), F_THROW | F_NOCREATE);
        // Reached only if the constructor did not throw; FAIL then records the failure and leaves
        // the test.
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(FLOPPY_ERR_CREATE, e.code);
        EXPECT_EQ(
            "Error while creating floppy I/O file, because it wasn't found even though "
            "F_NOCREATE was specified!",
            e.message);
    }

    FloppyIO host(dir.file("f.img").c_str(), F_THROW);
    ASSERT_TRUE(host.ready());
    EXPECT_TRUE(host.useExceptions);
    EXPECT_EQ(3, host.send("abc"));
    host.stream->close();
    try {
        host.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(FLOPPY_ERR_IO, e.code);
        EXPECT_EQ("I/O Stream reported no-good state while sending!", e.message);
    }
    // Throwing does not replace the recorded state: the code and text are set on the object too,
    // so the next send finds it not ready.
    EXPECT_EQ(FLOPPY_ERR_IO, host.errorCode);
    try {
        host.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        // The exception carries the newest text alone; the object keeps the nesting.
        EXPECT_EQ("Stream is not ready!", e.message);
        EXPECT_EQ("Stream is not ready! (I/O Stream reported no-good state while sending!)",
                  host.errorText);
    }
}

TEST(FloppyIO, SynchronisedTimeoutThrowsWithF_THROW) {
    TEMP_DIR dir;
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    FloppyIO host(dir.file("f.img").c_str(), F_THROW | F_SYNCED);
    // Covers the throw from inside the wait for the guest, where the other throwing test fails on
    // creation, on I/O and on readiness.
    EXPECT_THROW(host.send("x"), FloppyIOException);
    EXPECT_EQ(FLOPPY_ERR_TIMEOUT, host.errorCode);
}

TEST(FloppyIOException, DescribesItselfTheSameOnEveryCall) {
    FloppyIOException e(-2, "x");
    EXPECT_STREQ("x. Error code = -2", e.what());
    // The second call guards against what() appending to text it built before.
    EXPECT_STREQ("x. Error code = -2", e.what());
    // Called through the base class, as a handler for std::exception would do, to show that what()
    // is overridden.
    const std::exception& base = e;
    EXPECT_STREQ("x. Error code = -2", base.what());
    FloppyIOException empty;
    EXPECT_EQ(0, empty.code);
    EXPECT_EQ("", empty.message);
    EXPECT_STREQ(". Error code = 0", empty.what());
}

// The image is the slot's file: a new one gets no group or world write whatever the mask, and a
// FIFO under its name is refused at once (in a child with a watchdog, so a block shows).
TEST(FloppyIO, NewImageIs0644AndAFifoUnderItsNameIsRefused) {
    TEMP_DIR dir;
    std::string path = dir.file("f.img");
    // With an empty mask the file gets exactly the mode its creator asks for, so 0644 must come
    // from FloppyIO itself. The mask belongs to the whole process and is put back right after the
    // two images are made, one by each way of creating.
    mode_t old_mask = umask(0);
    { FloppyIO made(path.c_str()); EXPECT_TRUE(made.ready()); }
    { FloppyIO made(dir.file("g.img").c_str(), F_NOCREATE); EXPECT_TRUE(made.ready()); }
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.file("g.img").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    std::string fifo = dir.file("fifo.img");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (int flags : {0, int(F_NOCREATE)}) {
        // Runs in a child process, where a constructor stuck on opening the FIFO is killed by the
        // alarm's signal and so does not count as exit code 0. _exit ends the child without
        // running destructors.
        EXPECT_EXIT(
            {
                alarm(5);
                FloppyIO image(fifo.c_str(), flags);
                _exit(!image.ready() && image.errorCode == FLOPPY_ERR_CREATE ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << flags;
    }
}
