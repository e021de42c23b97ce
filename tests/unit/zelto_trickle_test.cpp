/*
 * Checks how an application exchanges trickle messages and upload requests with the client through
 * files in a slot directory and short messages in a shared block. The tests play the client:
 * slot.send posts a message on a channel, slot.take collects one, and files are written or removed
 * by hand. Nothing crosses the channels until the timer ticks, so a tick has to come between a
 * call or notice and the check of its effect. The flags the runtime keeps, such as
 * have_new_trickle_up, are read directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "runtime_slot.h"
#include "runtime_state.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

class Trickle : public testing::Test {
protected:
    // Called from each test body instead of SetUp, so that a test can put files into the slot
    // before the runtime starts.
    void init() {
        ZELTO_OPTIONS opt = wrapper_options();
        ASSERT_EQ(0, zelto_init_options_general(opt));
    }
    RUNTIME_SLOT slot;
};

TEST_F(Trickle, TrickleUpFileHoldsTheVarietyLineAndTheText) {
    init();
    EXPECT_EQ(0, zelto_send_trickle_up("cpu_time", ""));
    // An empty text leaves just the variety line with its newline; a text that is given follows it
    // unchanged, with no newline added.
    EXPECT_EQ("<variety>cpu_time</variety>\n", read_text(slot.file("trickle_up.xml")));
    EXPECT_TRUE(have_new_trickle_up);
    // A second one before the client collected the first: refused, the first one kept.
    EXPECT_EQ(ERR_IN_PROGRESS, zelto_send_trickle_up("progress", "<p>1</p>"));
    EXPECT_EQ("<variety>cpu_time</variety>\n", read_text(slot.file("trickle_up.xml")));
    run_ticks(10);
    EXPECT_EQ("<have_new_trickle_up/>\n", slot.take(slot.block->trickle_up));
    // The file is still there, but its announcement must go out once, not on every round of ticks.
    run_ticks(10);
    EXPECT_EQ("", slot.take(slot.block->trickle_up));
    // Removing the file stands for the client collecting it, after which the next send is
    // accepted.
    ASSERT_EQ(0, unlink(slot.file("trickle_up.xml").c_str()));
    EXPECT_EQ(0, zelto_send_trickle_up("progress", "<p>1</p>"));
    EXPECT_EQ("<variety>progress</variety>\n<p>1</p>", read_text(slot.file("trickle_up.xml")));
    // Nothing is left beside it.
    EXPECT_FALSE(file_present(slot.file("trickle_up.xml." + std::to_string(getpid()) + ".tmp")));
}

TEST_F(Trickle, UncreatableTrickleFileIsAnError) {
    init();
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    std::string temp = "trickle_up.xml." + std::to_string(getpid()) + ".tmp";
    // A directory under the temporary name makes opening that name for writing fail, whatever the
    // user's permissions.
    ASSERT_EQ(0, mkdir(slot.file(temp).c_str(), 0755));
    EXPECT_EQ(ERR_FOPEN, zelto_send_trickle_up("cpu_time", "x"));
    EXPECT_FALSE(have_new_trickle_up);
    EXPECT_FALSE(file_present(slot.file("trickle_up.xml")));
}

TEST_F(Trickle, FileLeftByAnEarlierRunIsAnnouncedAgain) {
    // Must come before init(): no send is made in this test, so the announcement can only come
    // from the file found at startup.
    write_text(slot.file("trickle_up.xml"), "<variety>old</variety>\nleft behind");
    init();
    run_ticks(10);
    EXPECT_EQ("<have_new_trickle_up/>\n", slot.take(slot.block->trickle_up));
    EXPECT_EQ("<variety>old</variety>\nleft behind", read_text(slot.file("trickle_up.xml")));
}

TEST(TrickleStandalone, FileIsWrittenButNoNotificationIsSent) {
    RUNTIME_SLOT slot(false);
    ZELTO_OPTIONS opt = wrapper_options();
    ASSERT_EQ(0, zelto_init_options_general(opt));
    ASSERT_EQ(0, zelto_send_trickle_up("cpu_time", "t"));
    EXPECT_TRUE(have_new_trickle_up);
    // Three times the ticks the connected tests allow for an announcement, and the flag is still
    // pending.
    run_ticks(30);
    EXPECT_TRUE(have_new_trickle_up);
    EXPECT_TRUE(file_present(slot.file("trickle_up.xml")));
}

TEST_F(Trickle, TrickleDownFilesAreFoundUntilNoneIsLeft) {
    init();
    char name[64];
    // Even a call that finds nothing matters: it clears have_trickle_down and sets
    // handle_trickle_downs, which makes later ticks read the channel.
    EXPECT_FALSE(zelto_receive_trickle_down(name, sizeof(name)));
    EXPECT_TRUE(handle_trickle_downs);
    EXPECT_FALSE(have_trickle_down);
    write_text(slot.file("trickle_down_17"), "<msg/>");
    // Not looked for again until the client says one is waiting.
    EXPECT_FALSE(zelto_receive_trickle_down(name, sizeof(name)));
    ASSERT_TRUE(slot.send(slot.block->trickle_down, "<have_trickle_down/>"));
    zelto_timer_tick();
    EXPECT_TRUE(have_trickle_down);
    ASSERT_TRUE(zelto_receive_trickle_down(name, sizeof(name)));
    EXPECT_STREQ("trickle_down_17", name);
    // A name longer than the buffer is cut and still terminated.
    char tiny[8];
    // Filled with non-zero bytes so that the terminator must come from the call: seven characters
    // of "trickle_down_17" fit, then the null. The same file is found again because receiving does
    // not delete it.
    memset(tiny, 'x', sizeof(tiny));
    ASSERT_TRUE(zelto_receive_trickle_down(tiny, sizeof(tiny)));
    EXPECT_STREQ("trickle", tiny);
}

TEST_F(Trickle, UploadRequestCreatesTheRequestFile) {
    init();
    EXPECT_EQ(0, zelto_upload_file("out.dat"));
    EXPECT_TRUE(file_present(slot.file("zelto_ufr_out.dat")));
    EXPECT_TRUE(have_new_upload_file);
    EXPECT_TRUE(handle_trickle_downs);
    // With the prefix zelto_ufr_ this name would come to 260 characters.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, zelto_upload_file(std::string(250, 'n')));
}

TEST_F(Trickle, UploadResultsAreCollectedOnTheClientsNotice) {
    init();
    write_text(slot.file("zelto_ufs_a.dat"), "<status>0</status>\n");
    // The status is read with its base prefix, so 0x10 is reported as 16.
    write_text(slot.file("zelto_ufs_b.dat"), "<status>0x10</status>\n");
    write_text(slot.file("zelto_ufs_c.dat"), "<status>ok</status>\n");
    write_text(slot.file("zelto_ufs_d.dat"), "");
    // A valid status under another prefix, which must not be taken for the result of e.dat.
    write_text(slot.file("other_ufs_e.dat"), "<status>3</status>\n");
    EXPECT_EQ(0, zelto_upload_file("a.dat"));  // the timer thread now reads trickle_down
    // The result file already exists, but it is not read before the client's notice.
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("a.dat"));
    ASSERT_TRUE(slot.send(slot.block->trickle_down, "<upload_file_status/>"));
    zelto_timer_tick();
    EXPECT_EQ(0, zelto_upload_status("a.dat"));
    EXPECT_EQ(16, zelto_upload_status("b.dat"));
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("c.dat"));
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("d.dat"));
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("e.dat"));
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("never.dat"));
    std::string log = slot.stderr_text();
    EXPECT_NE(std::string::npos, log.find("handle_upload_file_status: can't parse <status>ok</status>"));
    EXPECT_NE(std::string::npos, log.find("handle_upload_file_status: can't parse zelto_ufs_d.dat"));
    // The files stay; a later notice reads them again: the latest result counts, and the list
    // keeps one entry a name however often the files are announced.
    write_text(slot.file("zelto_ufs_b.dat"), "<status>5</status>\n");
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(slot.send(slot.block->trickle_down, "<upload_file_status/>"));
        zelto_timer_tick();
    }
    EXPECT_EQ(5, zelto_upload_status("b.dat"));
    std::lock_guard<std::mutex> guard(upload_mutex);
    // Just a.dat and b.dat have entries after four notices: c.dat and d.dat could not be parsed,
    // and the fifth file does not match the prefix.
    EXPECT_EQ(2u, upload_file_status.size());
}

TEST_F(Trickle, RetriedUploadReportsTheRetrysResult) {
    init();
    // Plays the client finishing an upload: overwrites the result file, posts the notice and ticks
    // once so that it is read. The lambda returns nothing, as ASSERT_TRUE requires.
    auto announce = [&](const std::string& status) {
        write_text(slot.file("zelto_ufs_r.dat"), "<status>" + status + "</status>\n");
        ASSERT_TRUE(slot.send(slot.block->trickle_down, "<upload_file_status/>"));
        zelto_timer_tick();
    };
    ASSERT_EQ(0, zelto_upload_file("r.dat"));
    announce("-184");
    EXPECT_EQ(-184, zelto_upload_status("r.dat"));
    // The retry: until the client reports on it, the old failure no longer answers.
    ASSERT_EQ(0, zelto_upload_file("r.dat"));
    // The file with -184 is still on disk here, so the request itself must have dropped the stored
    // result.
    EXPECT_EQ(ERR_NOT_FOUND, zelto_upload_status("r.dat"));
    announce("0");
    EXPECT_EQ(0, zelto_upload_status("r.dat"));
}

TEST_F(Trickle, TrickleDownChannelIsIgnoredUntilTheApplicationUsesIt) {
    init();
    ASSERT_TRUE(slot.send(slot.block->trickle_down, "<have_trickle_down/>"));
    run_ticks(5);
    // The message is still in the channel after five ticks, since neither
    // zelto_receive_trickle_down nor zelto_upload_file was called to turn on its handling.
    EXPECT_EQ("<have_trickle_down/>", slot.take(slot.block->trickle_down));
}

}  // namespace
