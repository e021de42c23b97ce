// Trickle triggers (forwarded once, never through a link or a FIFO, bounded in size), the
// completion trigger's minute of grace, and the periodic trickle of the elapsed time.
#include "triggers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver_fixture.h"
#include "filesys.h"

// Each test puts trigger files into the shared directory or sets the elapsed time, runs one check,
// then looks at two results: the text written to stderr and the contents of trickle_up.xml. That
// file is a single slot. While it exists nothing new is sent, so a test deletes it to play the
// client collecting it. Paths are relative to the working directory, and the completion and
// periodic tests also read the driver's global times.
class Triggers : public DRIVER_TEST {
protected:
    // Holds the last capture only; check() overwrites it, so a test that needs several passes must
    // add them up itself.
    std::string log;

    void SetUp() override {
        DRIVER_TEST::SetUp();
        ASSERT_EQ(0, mkdir(SHARED_DIRECTORY, 0755));
        // List order decides who goes first: with both files present a.xml takes the slot and
        // b.xml waits.
        vm.trickle_trigger_files = {"a.xml", "b.xml"};
    }
    void check() {
        log = stderr_of([&] { vm.check_trickle_triggers(); });
    }
    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }
    int count_logged(const std::string& text) const {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // An absent file and an empty one both give "", which the tests read as nothing sent.
    std::string trickle() const {
        return file_present("trickle_up.xml") ? read_text("trickle_up.xml") : "";
    }
};

TEST_F(Triggers, PresentTriggerIsSentOnceAndDeleted) {
    write_text("shared/b.xml", "<result>7</result>\n");
    check();
    EXPECT_EQ("<variety>b.xml</variety>\n<result>7</result>\n", trickle());
    EXPECT_TRUE(logged(" sent trickle-up of variety b.xml\n")) << log;
    EXPECT_FALSE(file_present("shared/b.xml"));
    EXPECT_TRUE(zelto_runtime::have_new_trickle_up);

    // Without this, the old trickle would still be there and the empty result below could not show
    // that the second check sent nothing.
    unlink("trickle_up.xml");
    check();
    EXPECT_EQ("", trickle());

    // Made again, it is sent again; the other name is still watched. Two in one check: the
    // second waits until the client has collected the first, and only what went is "sent".
    write_text("shared/b.xml", "again");
    write_text("shared/a.xml", "first");
    check();
    EXPECT_TRUE(logged("variety a.xml")) << log;
    EXPECT_FALSE(logged("variety b.xml")) << log;
    EXPECT_EQ("<variety>a.xml</variety>\nfirst", trickle());
    EXPECT_FALSE(file_present("shared/a.xml"));
    EXPECT_TRUE(file_present("shared/b.xml"));
    check();
    // Waiting for the slot is silent, so a slow client does not fill the log with a line per pass.
    EXPECT_EQ("", log);
    EXPECT_EQ("<variety>a.xml</variety>\nfirst", trickle());
    unlink("trickle_up.xml");  // the client collects it
    check();
    EXPECT_TRUE(logged(" sent trickle-up of variety b.xml\n")) << log;
    EXPECT_EQ("<variety>b.xml</variety>\nagain", trickle());
    EXPECT_FALSE(file_present("shared/b.xml"));
}

TEST_F(Triggers, LinkPlantedByTheGuestIsDeletedWithoutSendingWhatItPointsTo) {
    TEMP_DIR host;
    write_text(host.file("id_rsa"), "private key");
    ASSERT_EQ(0, symlink(host.file("id_rsa").c_str(), "shared/a.xml"));
    check();
    EXPECT_EQ("", trickle());
    EXPECT_TRUE(logged(" can't read trickle trigger file a.xml\n")) << log;
    struct stat st;
    // lstat looks at the link itself, so failure means the link is gone; the next line shows that
    // its target was not deleted with it.
    EXPECT_NE(0, lstat("shared/a.xml", &st));
    EXPECT_EQ("private key", read_text(host.file("id_rsa")));
}

TEST_F(Triggers, FifoDoesNotHangTheLoop) {
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
    // such an open would hang this test instead of failing it.
    ASSERT_EQ(0, mkfifo("shared/a.xml", 0644));
    check();
    EXPECT_EQ("", trickle());
    EXPECT_TRUE(logged(" can't read trickle trigger file a.xml\n")) << log;
    EXPECT_FALSE(file_present("shared/a.xml"));
}

TEST_F(Triggers, OversizedTriggerIsLoggedDeletedAndNotSent) {
    // One byte over the limit. The rejected a.xml does not take the slot, so b.xml goes out in the
    // same check.
    write_text("shared/a.xml", std::string(TRIGGER_FILE_MAX_SIZE + 1, 'x'));
    write_text("shared/b.xml", std::string(TRIGGER_FILE_MAX_SIZE, 'y'));
    check();
    EXPECT_TRUE(logged("trickle trigger file a.xml is larger than 1048576 bytes")) << log;
    EXPECT_FALSE(file_present("shared/a.xml"));
    // Exactly the limit still goes out.
    EXPECT_EQ("<variety>b.xml</variety>\n" + std::string(TRIGGER_FILE_MAX_SIZE, 'y'), trickle());
}

// The file the trickle-up is written to before it is put in place.
std::string trickle_temp() { return "trickle_up.xml." + std::to_string(getpid()) + ".tmp"; }

// A directory under the temporary name makes the write fail even for root, which permission bits
// would not. Unlike a trigger waiting for the slot, one whose send failed is deleted and not tried
// again.
TEST_F(Triggers, RefusedTrickleIsLoggedAndTheTriggerStillUsedUp) {
    // The trickle-up cannot be written.
    ASSERT_EQ(0, mkdir(trickle_temp().c_str(), 0755));
    write_text("shared/a.xml", "x");
    check();
    EXPECT_TRUE(logged(" zelto_send_trickle_up() failed: ")) << log;
    EXPECT_FALSE(file_present("shared/a.xml"));
}

TEST_F(Triggers, MissingSharedDirectoryFindsNothing) {
    ASSERT_EQ(0, rmdir(SHARED_DIRECTORY));
    check();
    EXPECT_EQ("", log);
}

TEST_F(Triggers, CompletionEndsTheJobOnlyAfterAMinute) {
    vm.completion_trigger_file = "done.txt";
    EXPECT_FALSE(check_completion(vm).ends());
    // Zero stands for "not seen yet".
    EXPECT_EQ(0, completion_detect_time);

    // An empty file is enough: its presence counts, not its contents.
    write_text("shared/done.txt", "");
    double seen_at = clock.wall();
    log = stderr_of([&] { EXPECT_FALSE(check_completion(vm).ends()); });
    EXPECT_EQ(seen_at, completion_detect_time);
    // The one line that says why the VM goes a minute later.
    EXPECT_EQ(1, count_logged(" Completion trigger file 'done.txt' found: the job is complete; "
                              "the VM is powered off in 60 seconds.\n"))
        << log;

    // Exactly 60 seconds is still too early; the job ends only once more than 60 have passed, here
    // at 60.5. The message is not repeated in between.
    clock.advance(60);
    log = stderr_of([&] { EXPECT_FALSE(check_completion(vm).ends()); });
    EXPECT_EQ("", log);
    EXPECT_FALSE(cleaned_up());

    clock.advance(0.5);
    ENDING ending;
    log = stderr_of([&] { ending = check_completion(vm); });
    EXPECT_EQ(ENDING::finish(ENDING_CLASS::COMPLETED, 0), ending);
    EXPECT_TRUE(cleaned_up());
    EXPECT_TRUE(logged("VM Execution Log:")) << log;
    // The completion trigger stays in place, unlike a trickle trigger, which is used up.
    EXPECT_TRUE(file_present("shared/done.txt"));
}

TEST_F(Triggers, LinkAsCompletionTriggerDoesNotCount) {
    vm.completion_trigger_file = "done.txt";
    // The target exists, so a check that followed links would take this for a present trigger.
    ASSERT_EQ(0, symlink("/", "shared/done.txt"));
    EXPECT_FALSE(check_completion(vm).ends());
    EXPECT_EQ(0, completion_detect_time);
}

TEST_F(Triggers, PeriodicTrickleCarriesTheElapsedTimeOncePerPeriod) {
    trickle_period = 3600;
    elapsed_time = 3599;
    check_trickle_period();
    EXPECT_EQ("", trickle());
    elapsed_time = 3600;
    log = stderr_of([] { check_trickle_period(); });
    EXPECT_TRUE(logged(" Status Report: Trickle-Up Event.\n")) << log;
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>", trickle());
    EXPECT_EQ(3600, last_trickle_report_time);
    unlink("trickle_up.xml");
    // The period runs from the last report: 7199 - 3600 = 3599, one second short.
    elapsed_time = 7199;
    check_trickle_period();
    EXPECT_EQ("", trickle());
}

// The last report time starts at 0, so 5000 - 0 already exceeds the period. The trickle carries
// the real elapsed time, not a multiple of the period.
TEST_F(Triggers, PeriodicTrickleAfterARestartGoesOutAtOnce) {
    trickle_period = 3600;
    elapsed_time = 5000;
    check_trickle_period();
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>5000.000000</cpu_time>", trickle());
}

TEST_F(Triggers, RefusedPeriodicTrickleIsNotRetriedBeforeTheNextPeriod) {
    trickle_period = 100;
    elapsed_time = 100;
    ASSERT_EQ(0, mkdir(trickle_temp().c_str(), 0755));
    log = stderr_of([] { check_trickle_period(); });
    EXPECT_TRUE(logged(" Sending Trickle-Up Event failed (-108).\n")) << log;
    // The report time moves on although the send failed, so the next attempt is due at 200.
    EXPECT_EQ(100, last_trickle_report_time);
}

TEST_F(Triggers, PeriodicTrickleWaitingForTheClientGoesOutAtTheNextPass) {
    trickle_period = 100;
    write_text("trickle_up.xml", "<variety>b.xml</variety>\nnot collected yet");
    elapsed_time = 100;
    log = stderr_of([] { check_trickle_period(); });
    EXPECT_EQ("", log);
    // An occupied slot is not a failure: the report time stays at 0, so the trickle remains due
    // and goes out at 101, as soon as the slot is free.
    EXPECT_EQ(0, last_trickle_report_time);
    EXPECT_EQ("<variety>b.xml</variety>\nnot collected yet", trickle());
    unlink("trickle_up.xml");
    elapsed_time = 101;
    log = stderr_of([] { check_trickle_period(); });
    EXPECT_TRUE(logged(" Status Report: Trickle-Up Event.\n")) << log;
    EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>101.000000</cpu_time>", trickle());
    EXPECT_EQ(101, last_trickle_report_time);
}

// A directory under a trigger's name, and a trigger below a linked subdirectory: nothing is
// followed or sent, the name is left, and one plain line says so however often it is seen.
TEST_F(Triggers, DirectoryOrNameBelowALinkIsLeftAndReportedOnce) {
    TEMP_DIR host;
    write_text(host.file("t.xml"), "host file");
    // sub/t.xml itself is a plain file; only the directory on the way to it is a link.
    ASSERT_EQ(0, symlink(host.path().c_str(), "shared/sub"));
    vm.trickle_trigger_files = {"a.xml", "sub/t.xml"};
    ASSERT_EQ(0, mkdir("shared/a.xml", 0755));
    // Gives the directory some contents, to show that they survive the checks too.
    write_text("shared/a.xml/inside", "x");
    std::string all;
    for (int i = 0; i < 5; i++) {
        check();
        all += log;
    }
    EXPECT_EQ("", trickle());
    EXPECT_TRUE(is_dir("shared/a.xml"));
    EXPECT_EQ("x", read_text("shared/a.xml/inside"));
    EXPECT_EQ("host file", read_text(host.file("t.xml")));
    // Same search as count_logged(), but over all five passes, since log holds just the last.
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(1, count(" trickle trigger a.xml is a directory; it is left in place and not sent\n"))
        << all;
    EXPECT_EQ(1, count(" trickle trigger sub/t.xml lies below a symbolic link or a file that is "
                       "not a directory; it is left in place and not sent\n"))
        << all;
    // The message used for a final link or a FIFO must not appear here, as that case deletes the
    // name.
    EXPECT_EQ(0, count("can't")) << all;

    // Once the name is a plain file again it is sent as usual.
    remove_tree("shared/a.xml");
    write_text("shared/a.xml", "now");
    check();
    EXPECT_EQ("<variety>a.xml</variety>\nnow", trickle());
}
