// ctest-label: tsan
#include "shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "error_numbers.h"
#include "test_support.h"

namespace {

// A channel in ordinary memory, zeroed like a fresh block.
struct LOCAL_CHANNEL {
    MSG_CHANNEL ch;
    // A zero first byte means "no message", so the channel starts empty.
    LOCAL_CHANNEL() { memset(&ch, 0, sizeof(ch)); }
};

// The flag byte decides who may touch the text: send_msg refuses while it is set, and get_msg
// clears it after reading. The refused text is not queued, so the sender has to offer it again, as
// happens here once the channel has been drained.
TEST(MsgChannel, SendToAFullChannelFailsAndKeepsTheWaitingText) {
    LOCAL_CHANNEL c;
    ASSERT_TRUE(c.ch.send_msg("<first/>"));
    EXPECT_TRUE(c.ch.has_msg());
    EXPECT_FALSE(c.ch.send_msg("<second/>"));
    char buf[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(c.ch.get_msg(buf));
    EXPECT_STREQ("<first/>", buf);
    EXPECT_FALSE(c.ch.has_msg());
    EXPECT_TRUE(c.ch.send_msg("<second/>"));
    ASSERT_TRUE(c.ch.get_msg(buf));
    EXPECT_STREQ("<second/>", buf);
}

// A caller may therefore keep using its buffer after a false return; nothing is written, not even
// a terminator.
TEST(MsgChannel, ReadingAnEmptyChannelLeavesTheBufferAlone) {
    LOCAL_CHANNEL c;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    strcpy(buf, "untouched");
    EXPECT_FALSE(c.ch.get_msg(buf));
    EXPECT_STREQ("untouched", buf);
}

TEST(MsgChannel, LongMessagesArriveCutTo1022Characters) {
    LOCAL_CHANNEL c;
    std::string text(2000, 'x');
    // Index 1021 holds the last character that survives the cut, so the 'y' exposes a limit that
    // is one too short. One flag byte, 1022 characters and a terminator fill the 1024 bytes of a
    // channel.
    text[1021] = 'y';
    ASSERT_TRUE(c.ch.send_msg(text.c_str()));
    // The text area ends with its terminator at the channel's last byte.
    EXPECT_EQ(0, c.ch.buf[1023]);
    char buf[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(c.ch.get_msg(buf));
    EXPECT_EQ(1022u, strlen(buf));
    EXPECT_EQ(text.substr(0, 1022), std::string(buf));
}

TEST(MsgChannel, AnUnterminatedTextFromThePeerIsReadWithinTheChannel) {
    LOCAL_CHANNEL c;
    // This fills the flag byte as well, and since any nonzero flag counts as a waiting message,
    // get_msg goes on to read a text that has no terminator.
    memset(c.ch.buf, 'z', sizeof(c.ch.buf));
    char buf[MSG_CHANNEL_TEXT_SIZE + 16];
    // The 'q' filler and the 16 spare bytes make an overlong copy or a misplaced terminator show
    // up as a string that differs from 1022 times 'z'.
    memset(buf, 'q', sizeof(buf));
    ASSERT_TRUE(c.ch.get_msg(buf));
    EXPECT_EQ(std::string(1022, 'z'), std::string(buf));
}

// Unlike send_msg, the overwriting form ignores a set flag, so the older text is lost and the
// reader gets only the newest one.
TEST(MsgChannel, OverwriteReplacesAWaitingMessage) {
    LOCAL_CHANNEL c;
    ASSERT_TRUE(c.ch.send_msg("old"));
    c.ch.send_msg_overwrite("new");
    char buf[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(c.ch.get_msg(buf));
    EXPECT_STREQ("new", buf);
}

// Two separately built processes can share the block only if they agree on these offsets. The
// array lists the channels in layout order; heartbeat, for example, is n = 4, with its flag at
// byte 4096 and its text from byte 4097. Reordering the fields of SHARED_BLOCK would break this.
TEST(SharedBlock, ChannelNStartsAtByteNTimes1024) {
    std::vector<unsigned char> raw(SHARED_BLOCK_SIZE, 0);
    SHARED_BLOCK* block = reinterpret_cast<SHARED_BLOCK*>(raw.data());
    MSG_CHANNEL* channels[] = {&block->control_request,  &block->control_reply,
                               &block->graphics_request, &block->graphics_reply,
                               &block->heartbeat,        &block->app_status,
                               &block->trickle_up,       &block->trickle_down};
    for (int n = 0; n < 8; n++) {
        std::string text = "channel " + std::to_string(n);
        ASSERT_TRUE(channels[n]->send_msg(text.c_str()));
        EXPECT_EQ(1, raw[n * 1024]) << n;
        EXPECT_EQ(text, reinterpret_cast<const char*>(&raw[n * 1024 + 1])) << n;
    }
}

TEST(AppClientShm, StartsDetachedAndResetEmptiesEveryChannel) {
    APP_CLIENT_SHM shm;
    EXPECT_EQ(nullptr, shm.block);
    shm.reset_msgs();  // no block: nothing happens
    // Starting from 0xab instead of zero proves that the reset clears the text areas as well as
    // the flags, since one skipped byte would fail the comparison.
    std::vector<unsigned char> raw(SHARED_BLOCK_SIZE, 0xab);
    shm.block = reinterpret_cast<SHARED_BLOCK*>(raw.data());
    shm.reset_msgs();
    EXPECT_EQ(std::vector<unsigned char>(SHARED_BLOCK_SIZE, 0), raw);
}

TEST(AttachShmemMmap, RefusesMissingEmptyAndTooSmallFiles) {
    TEMP_DIR dir;
    // A non-null start value lets the check below prove that the failing call itself set the
    // pointer to null, so a caller can't go on with a stale address.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap(dir.file("missing").c_str(), &p));
    EXPECT_EQ(nullptr, p);
    write_text(dir.file("empty"), "");
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap(dir.file("empty").c_str(), &p));
    EXPECT_EQ(nullptr, p);
    // The 100 bytes are fewer than the 8192 of a block. Touching mapped pages that lie wholly past
    // the end of a file raises SIGBUS, so the size has to be checked before the mapping is used.
    write_text(dir.file("small"), std::string(100, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap(dir.file("small").c_str(), &p));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, p);
    EXPECT_NE(std::string::npos, err.find("fewer than the 8192")) << err;
}

// Two mappings in one process play the client and the application. Because their addresses differ,
// a text written through one and read through the other must have travelled through the shared
// file pages, which a private mapping would not allow.
TEST(AttachShmemMmap, TwoMappingsOfOneFileShareTheChannels) {
    TEMP_DIR dir;
    std::string path = dir.file("zelto_mmap_file");
    void* client = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(SHARED_BLOCK), &client));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(8192, st.st_size);
    EXPECT_EQ(0, st.st_mode & 0007) << "others get no access to the channels";
    void* app = nullptr;
    ASSERT_EQ(0, attach_shmem_mmap(path.c_str(), &app));
    ASSERT_NE(client, app);
    ASSERT_TRUE(static_cast<SHARED_BLOCK*>(client)->heartbeat.send_msg("<heartbeat/>"));
    char buf[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<SHARED_BLOCK*>(app)->heartbeat.get_msg(buf));
    EXPECT_STREQ("<heartbeat/>", buf);
    // Reading through the application's mapping cleared the flag that the client sees, which is
    // how a sender learns that the channel is free again.
    EXPECT_FALSE(static_cast<SHARED_BLOCK*>(client)->heartbeat.has_msg());
    EXPECT_EQ(0, detach_shmem_mmap(app, sizeof(SHARED_BLOCK)));
    EXPECT_EQ(0, detach_shmem_mmap(client, sizeof(SHARED_BLOCK)));
    EXPECT_EQ(0, destroy_shmem_mmap(-1));
}

TEST(CreateShmemMmap, ExtendsShortFilesKeepsLongOnesAndRefusesSizeZero) {
    TEMP_DIR dir;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap(dir.file("z").c_str(), 0, &p));
    EXPECT_EQ(nullptr, p);

    std::string short_file = dir.file("short");
    write_text(short_file, "abc");
    // The file grows from 3 to 8192 bytes with its old content kept at the front, so creating the
    // mapping does not wipe what a file already holds.
    ASSERT_EQ(0, create_shmem_mmap(short_file.c_str(), 8192, &p));
    EXPECT_EQ(0, memcmp(p, "abc", 3));
    detach_shmem_mmap(p, 8192);
    EXPECT_EQ(8192u, read_text(short_file).size());

    std::string long_file = dir.file("long");
    // The size asked for is a minimum: the 10000 bytes are not cut to 8192.
    write_text(long_file, std::string(10000, 'L'));
    ASSERT_EQ(0, create_shmem_mmap(long_file.c_str(), 8192, &p));
    detach_shmem_mmap(p, 8192);
    EXPECT_EQ(std::string(10000, 'L'), read_text(long_file));

    // Missing parent directories are not created; the call fails and leaves a null pointer.
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap(dir.file("no/such/dir").c_str(), 8192, &p));
    EXPECT_EQ(nullptr, p);
}

// --- System V segments ------------------------------------------------------------------

int test_key(int salt) { return 0x48000000 | ((getpid() & 0xffff) << 8) | salt; }

// Support is probed by really creating a segment, since a kernel or container may lack it or
// forbid it. The segment is removed at once because System V segments outlive the process that
// made them.
bool sysv_available() {
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return false;
    shmctl(id, IPC_RMID, nullptr);
    return true;
}

TEST(SystemVShmem, CreateAttachInfoAndDestroy) {
    if (!sysv_available()) GTEST_SKIP() << "System V shared memory is not available here";
    int key = test_key(1);
    // A segment left by an earlier run that had the same key would otherwise be picked up here.
    // Destroying a missing one returns 0, so the call needs no check.
    destroy_shmem(key);
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem(key, SHARED_BLOCK_SIZE, 0, &p));
    ASSERT_NE(nullptr, p);
    void* q = nullptr;
    ASSERT_EQ(0, attach_shmem(key, &q));
    ASSERT_TRUE(static_cast<SHARED_BLOCK*>(p)->app_status.send_msg(
        "<current_cpu_time>1</current_cpu_time>"));
    char buf[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<SHARED_BLOCK*>(q)->app_status.get_msg(buf));
    EXPECT_STREQ("<current_cpu_time>1</current_cpu_time>", buf);

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, print_shmem_info(key));
    std::string info = testing::internal::GetCapturedStderr();
    char expected[128];
    snprintf(expected, sizeof(expected), "shmem key: %x\t\tid: ", static_cast<unsigned>(key));
    EXPECT_EQ(0u, info.find(expected)) << info;
    // Both p and q are still attached at this point, hence the count of 2; detaching either one
    // earlier would change the text.
    EXPECT_NE(std::string::npos, info.find("size: 8192, nattach: 2\n")) << info;

    // Both attachments go before the segment does, as Linux keeps a removed segment's memory until
    // its last detach.
    EXPECT_EQ(0, detach_shmem(q));
    EXPECT_EQ(0, detach_shmem(p));
    EXPECT_EQ(0, destroy_shmem(key));
    EXPECT_EQ(ERR_SHMGET, print_shmem_info(key));
    EXPECT_EQ(0, destroy_shmem(key)) << "a missing segment is not an error";
}

TEST(SystemVShmem, AttachRefusesAMissingOrTooSmallSegment) {
    if (!sysv_available()) GTEST_SKIP() << "System V shared memory is not available here";
    int key = test_key(2);
    destroy_shmem(key);
    void* p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &p));
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("shmget in attach_shmem: "));

    // The segment is made with shmget directly to get one of 1024 bytes, an eighth of a block. It
    // exists and is accessible, so only its size can make attach_shmem refuse it.
    int id = shmget(key, 1024, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SHMGET, attach_shmem(key, &p));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, destroy_shmem(key));
}

TEST(SystemVShmem, CreateGivesTheSegmentItsGroup) {
    if (!sysv_available()) GTEST_SKIP() << "System V shared memory is not available here";
    int key = test_key(3);
    destroy_shmem(key);
    void* p = nullptr;
    // The create call in the earlier test passes group 0, so a nonzero group is needed here. The
    // process's own group can be set without privileges; a process in group 0 uses 1 instead.
    gid_t gid = getegid() ? getegid() : 1;
    ASSERT_EQ(0, create_shmem(key, SHARED_BLOCK_SIZE, gid, &p));
    struct shmid_ds ds;
    // With size 0 and no IPC_CREAT, shmget only looks up the existing segment.
    ASSERT_EQ(0, shmctl(shmget(key, 0, 0), IPC_STAT, &ds));
    EXPECT_EQ(gid, ds.shm_perm.gid);
    EXPECT_EQ(0u, ds.shm_perm.mode & 0007);
    detach_shmem(p);
    EXPECT_EQ(0, destroy_shmem(key));
}

// --- The protocol between two processes -------------------------------------------------

// Message i of a stream: a length that varies from 1 to 2000 and a pattern that differs
// from the neighbouring messages, so a text read before it was complete (or after it was
// overwritten) cannot pass the check.
std::string stream_message(char stream, int i) {
    // 7919 and 2000 share no factor, so 2000 consecutive messages all differ in length before the
    // cut below: message 0 has 1 character, message 1 has 1920 and message 2 has 1839.
    size_t len = 1 + (static_cast<size_t>(i) * 7919) % 2000;
    std::string s(len, ' ');
    for (size_t j = 0; j < len; j++) s[j] = static_cast<char>('a' + (i + j + stream) % 26);
    std::string head = std::string(1, stream) + std::to_string(i) + ":";
    // The stream letter and number replace the start of the text, cut to its length so that the
    // string does not grow: message 0 of stream C is just "C".
    s.replace(0, std::min(head.size(), len), head.substr(0, std::min(head.size(), len)));
    // The same cut that the channel makes is applied here, so the receiver can compare whole
    // strings even for the longer messages.
    if (s.size() > static_cast<size_t>(MSG_CHANNEL_MAX_TEXT)) s.resize(MSG_CHANNEL_MAX_TEXT);
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One side of a full-duplex exchange: sends `count` messages of stream `out_stream` on `out`
// and checks `count` messages of stream `in_stream` on `in`, both as fast as the channels
// allow. Returns the number of bad or missing messages.
int exchange(MSG_CHANNEL& out, char out_stream, MSG_CHANNEL& in, char in_stream, int count) {
    int sent = 0, received = 0, bad = 0;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    std::string next = stream_message(out_stream, 0);
    auto start = std::chrono::steady_clock::now();
    // Sending and receiving take turns in one loop and neither call blocks, so two sides with full
    // channels can't deadlock. The 20 seconds end the loop if the peer dies.
    while ((sent < count || received < count) && seconds_since(start) < 20) {
        bool progress = false;
        // A refused message stays in next and is offered again on a later round, which keeps the
        // stream in order.
        if (sent < count && out.send_msg(next.c_str())) {
            progress = true;
            if (++sent < count) next = stream_message(out_stream, sent);
        }
        if (received < count && in.get_msg(buf)) {
            progress = true;
            // The expected text comes from the receiver's own count, so one lost or doubled
            // message also makes the ones after it count as bad.
            if (stream_message(in_stream, received) != buf) bad++;
            received++;
        }
        if (!progress) std::this_thread::yield();
    }
    return bad + (count - received) + (count - sent);
}

// Both processes must use the same count, or one would wait out its time limit for messages that
// never come.
const int kMessages = 3000;

// The exit codes tell the failures apart: 2 for a missing path, 3 for a failed attach and 1 for
// bad messages.
int child_channel_peer(int argc, char** argv) {
    if (argc < 2) return 2;
    void* p = nullptr;
    if (attach_shmem_mmap(argv[1], &p)) return 3;
    SHARED_BLOCK* block = static_cast<SHARED_BLOCK*>(p);
    // Channels and stream letters mirror the parent's call: what one side sends on, the other
    // reads from.
    int bad = exchange(block->app_status, 'A', block->control_request, 'C', kMessages);
    char report[64];
    snprintf(report, sizeof(report), "<done>%d</done>", bad);
    auto start = std::chrono::steady_clock::now();
    // The result travels on trickle_up, which the exchange leaves unused, so it can't mix with the
    // numbered messages.
    while (!block->trickle_up.send_msg(report) && seconds_since(start) < 20) {
        std::this_thread::yield();
    }
    return bad ? 1 : 0;
}
CHILD_MODE channel_peer("channel_peer", child_channel_peer);

TEST(ChannelProtocol, TwoProcessesExchangeThousandsOfMessagesOverTheMappedFile) {
    TEMP_DIR dir;
    std::string path = dir.file("zelto_mmap_file");
    void* p = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(SHARED_BLOCK), &p));
    SHARED_BLOCK* block = static_cast<SHARED_BLOCK*>(p);

    // The file has to exist at its full size before the child starts, since attaching neither
    // creates nor extends it.
    int pid = spawn_command(child_command("channel_peer", {path}));
    ASSERT_GT(pid, 0);

    int bad = exchange(block->control_request, 'C', block->app_status, 'A', kMessages);
    char buf[MSG_CHANNEL_TEXT_SIZE] = "";
    bool reported = wait_until([&] { return block->trickle_up.get_msg(buf); }, 20);
    // Reaping the child and unmapping come before the checks because a failing ASSERT leaves the
    // test at once.
    int status = wait_exit_status(pid);
    detach_shmem_mmap(p, sizeof(SHARED_BLOCK));

    EXPECT_EQ(0, bad) << "messages the application sent that the client got wrong";
    ASSERT_TRUE(reported);
    EXPECT_STREQ("<done>0</done>", buf)
        << "messages the client sent that the application got wrong";
    EXPECT_EQ(0, status);
}

TEST(ChannelProtocol, TwoThreadsExchangeWithoutARace) {
    // Under ThreadSanitizer this proves the flag orders the text on both sides.
    std::vector<unsigned char> raw(SHARED_BLOCK_SIZE, 0);
    SHARED_BLOCK* block = reinterpret_cast<SHARED_BLOCK*>(raw.data());
    // The start value of -1 can't pass for a result. The variable is read only after join, which
    // orders the peer's write before the read.
    int peer_bad = -1;
    std::thread peer(
        [&] { peer_bad = exchange(block->trickle_up, 'T', block->trickle_down, 'D', 500); });
    int bad = exchange(block->trickle_down, 'D', block->trickle_up, 'T', 500);
    peer.join();
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, peer_bad);
}

}  // namespace
