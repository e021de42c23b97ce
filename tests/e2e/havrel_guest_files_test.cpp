// ctest-cost: 90
// Files the guest and the wrapper exchange through the slot: the floppy mailbox, files copied
// into the shared directory, trickle triggers and periodic trickles, the completion trigger,
// the progress file, and what a guest may plant in the shared directory instead of a plain
// file (a symbolic link, a FIFO, a huge file, a linked directory). The scenarios all run at
// once before the first test; each test checks one of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class GuestFilesTest : public SCENARIO_SUITE<GuestFilesTest> {};

// The trickle-up files the client collected, in order.
std::vector<std::string> trickle_files(const CLIENT_TRANSCRIPT& t) {
    std::vector<std::string> files;
    for (const TRANSCRIPT_RECORD& r : t.all("trickle_up_file")) files.push_back(r.text);
    return files;
}

const SCENARIO_PLAN<GuestFilesTest> TRICKLES("trickles", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>12</job_duration>", "<enable_shared_directory/>",
                   "<trickle_trigger_file>result.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>never.xml</trickle_trigger_file>"});
    job.write_guest({"sleep 1", "write result.xml <result>42</result>", "repeat 100", "cpu 0.5 10",
                     "end"});
    job.args = {"--trickle", "6"};
}});

TEST_F(GuestFilesTest, TriggerFileAndPeriodicTricklesReachTheClient) {
    HAVREL_SCENARIO& job = scenario(TRICKLES);
    const CLIENT_TRANSCRIPT& t = last_run(TRICKLES);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(job.was_logged("Feature: Enabling trickle-ups (Interval: 6.000000)"));
    // The periodic ones carry the elapsed time; the trigger's its own content, sent once.
    EXPECT_EQ(trickle_files(t),
              (std::vector<std::string>{"<variety>cpu_time</variety>\n<cpu_time>6.000000</cpu_time>",
                                        "<variety>result.xml</variety>\n<result>42</result>\n",
                                        "<variety>cpu_time</variety>\n<cpu_time>12.000000</cpu_time>"}));
    EXPECT_EQ(t.seen("trickle_up").size(), 3u);
    for (const TRANSCRIPT_RECORD& r : t.seen("trickle_up")) {
        EXPECT_EQ(r.text, "<have_new_trickle_up/>\n");
    }
    EXPECT_EQ(job.logged("sent trickle-up of variety result.xml").size(), 1u);
    EXPECT_EQ(job.logged("Status Report: Trickle-Up Event.").size(), 2u);
    EXPECT_FALSE(file_present(job.slot_file("shared/result.xml")));
    EXPECT_FALSE(job.was_logged("never.xml"));
}

// Two trigger files written at once, and a periodic trickle due about when they are found.
const SCENARIO_PLAN<GuestFilesTest> TWO_TRIGGERS("two_triggers", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>24</job_duration>", "<enable_shared_directory/>",
                   "<trickle_trigger_file>a.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>b.xml</trickle_trigger_file>"});
    job.write_guest({"sleep 1", "write a.xml <a>1</a>", "write b.xml <b>2</b>", "repeat 100",
                     "cpu 0.5 10", "end"});
    job.args = {"--trickle", "10"};
}});

TEST_F(GuestFilesTest, TwoTriggerFilesWrittenTogetherBothReachTheClient) {
    HAVREL_SCENARIO& job = scenario(TWO_TRIGGERS);
    const CLIENT_TRANSCRIPT& t = last_run(TWO_TRIGGERS);
    EXPECT_TRUE(finished_with(job, t, 0));
    std::vector<std::string> files = trickle_files(t);
    auto count = [&](const std::string& file) {
        return std::count(files.begin(), files.end(), file);
    };
    EXPECT_EQ(count("<variety>a.xml</variety>\n<a>1</a>\n"), 1);
    EXPECT_EQ(count("<variety>b.xml</variety>\n<b>2</b>\n"), 1);
    // Every message logged as sent reached the client, the periodic ones too.
    size_t periodic = job.logged("Status Report: Trickle-Up Event.").size();
    EXPECT_GE(periodic, 1u);
    EXPECT_EQ(files.size(), 2 + periodic);
    EXPECT_EQ(job.logged("sent trickle-up of variety a.xml").size(), 1u);
    EXPECT_EQ(job.logged("sent trickle-up of variety b.xml").size(), 1u);
    EXPECT_FALSE(file_present(job.slot_file("shared/a.xml")));
    EXPECT_FALSE(file_present(job.slot_file("shared/b.xml")));
    EXPECT_TRUE(t.all("trickle_up_file_missing").empty());
}

const SCENARIO_PLAN<GuestFilesTest> JOB_DATA("job_data", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>3</job_duration>", "<enable_shared_directory/>",
                   "<enable_floppyio/>", "<enable_varn_dataformat/>",
                   "<copy_to_shared>input.dat</copy_to_shared>",
                   "<copy_to_shared>missing.dat</copy_to_shared>"});
    write_text(job.slot_file("input.dat"), "input for the guest\n");
    job.write_guest({"floppy from_host.txt 20", "repeat 100", "cpu 0.5 10", "end"});
    job.settings = {"slot=5", "user_name=alice", "userid=42", "hostid=7",
                    "user_total_credit=1234.5", "host_total_credit=0", "authenticator=secret"};
}});

TEST_F(GuestFilesTest, FloppyAndSharedDirectoryCarryTheJobsDataToTheGuest) {
    HAVREL_SCENARIO& job = scenario(JOB_DATA);
    const CLIENT_TRANSCRIPT& t = last_run(JOB_DATA);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_EQ(read_text(job.slot_file("shared/input.dat")), "input for the guest\n");
    EXPECT_TRUE(job.was_logged("successfully copied 'input.dat' to the shared directory."));
    EXPECT_TRUE(job.was_logged("failed to copy 'missing.dat' to the shared directory."));
    // The guest read the floppy named after the slot and wrote what it found.
    EXPECT_TRUE(runs_in_order(job.runs(), {{"storageattach", job.vm_name(), "--storagectl",
                                            "Floppy Controller", "--port", "0", "--device", "0",
                                            "--medium", job.slot_file("vm_floppy_5.img")}}));
    EXPECT_EQ(read_text(job.slot_file("shared/from_host.txt")),
              "ZELTO_USERNAME=alice\nZELTO_AUTHENTICATOR=secret\nZELTO_USERID=42\n"
              "ZELTO_HOSTID=7\nZELTO_USER_TOTAL_CREDIT=1234.5\nZELTO_HOST_TOTAL_CREDIT=0\n");
    // The job's end in the data format the project asked for.
    EXPECT_EQ(read_text(job.slot_file("output")), "Work Unit completed!\n");
}

const SCENARIO_PLAN<GuestFilesTest> INIT_DATA_FLOPPY("init_data_floppy", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<job_duration>3</job_duration>", "<enable_shared_directory/>",
                   "<enable_floppyio/>"});
    job.write_guest({"floppy from_host.txt 20", "repeat 100", "cpu 0.5 10", "end"});
}});

TEST_F(GuestFilesTest, FloppyCarriesTheInitDataByDefault) {
    HAVREL_SCENARIO& job = scenario(INIT_DATA_FLOPPY);
    const CLIENT_TRANSCRIPT& t = last_run(INIT_DATA_FLOPPY);
    EXPECT_TRUE(finished_with(job, t, 0));
    std::string init_data = read_text(job.slot_file("init_data.xml"));
    ASSERT_FALSE(init_data.empty());
    // Compared whole, but not printed whole when it differs.
    EXPECT_TRUE(read_text(job.slot_file("shared/from_host.txt")) == init_data);
    EXPECT_FALSE(file_present(job.slot_file("output")));
}

const SCENARIO_PLAN<GuestFilesTest> COMPLETION("completion", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_shared_directory/>",
                   "<completion_trigger_file>done.txt</completion_trigger_file>"});
    job.write_guest({"sleep 1", "write done.txt finished", "log results written", "repeat 1000",
                     "cpu 0.5 10", "end"});
    job.script = {"0 await stderr main     results written", "+0 note written"};
    job.timeout = 120;
}});

TEST_F(GuestFilesTest, CompletionTriggerEndsTheJobAMinuteAfterItAppears) {
    HAVREL_SCENARIO& job = scenario(COMPLETION);
    const CLIENT_TRANSCRIPT& t = last_run(COMPLETION);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(ended_as(job, "completed"));
    const TRANSCRIPT_RECORD* written = fired(t, "note written");
    const TRANSCRIPT_RECORD* exit = t.first("exit", "");
    ASSERT_TRUE(written && exit);
    // Seen at the next tenth pass (within 10 s), then given a minute, which the tenth pass
    // after it ends (within 70 s); then the clean-up's 5 s and the finish's 2 s.
    EXPECT_GE(exit->time - written->time, 60 + 5);
    EXPECT_LE(exit->time - written->time, 10 + 70 + 5 + 2 + 3);
    EXPECT_TRUE(runs_in_order(job.runs(), {{"controlvm", job.vm_name(), "poweroff"},
                                           {"unregistervm", job.vm_name(), "--delete"}}));
    EXPECT_TRUE(job.was_logged("    Hypervisor System Log:"));
    EXPECT_FALSE(job.was_logged("Premature"));
    // The reason comes a minute before the power-off, and the VM folder havrel deleted is
    // not mourned as a stale log.
    int seen = job.log_line(" Completion trigger file 'done.txt' found: the job is complete; the VM "
                            "is powered off in 60 seconds.");
    int removed = job.log_line(" Deregistering VM.");
    EXPECT_GE(seen, 0);
    EXPECT_GT(removed, seen);
    EXPECT_EQ(job.log_line("WARNING: Stale VirtualBox VM Log", removed), -1) << job.stderr_text();
    // The trigger is left where the guest put it.
    EXPECT_EQ(read_text(job.slot_file("shared/done.txt")), "finished\n");
}

const SCENARIO_PLAN<GuestFilesTest> PLANTED("planted", {[](HAVREL_SCENARIO& job) {
    const std::string outside = job.dir() + "/outside";
    mkdir(outside.c_str(), 0755);
    write_text(outside + "/secret.xml", "<secret>host file</secret>\n");
    write_text(outside + "/x.xml", "<secret>behind a linked directory</secret>\n");
    write_text(outside + "/progress.txt", "0.75\n");
    const std::string shared = job.slot_file("shared");
    mkdir(shared.c_str(), 0755);
    ASSERT_EQ(symlink((outside + "/secret.xml").c_str(), (shared + "/link.xml").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (shared + "/sub").c_str()), 0);
    ASSERT_EQ(mkfifo((shared + "/fifo.xml").c_str(), 0644), 0);
    write_text(shared + "/big.xml", std::string(1536 * 1024, 'x'));
    ASSERT_EQ(symlink((outside + "/progress.txt").c_str(), (shared + "/progress.txt").c_str()), 0);

    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_shared_directory/>",
                   "<fraction_done_filename>shared/progress.txt</fraction_done_filename>",
                   "<trickle_trigger_file>link.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>fifo.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>big.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>sub/x.xml</trickle_trigger_file>",
                   "<trickle_trigger_file>good.xml</trickle_trigger_file>"});
    job.write_guest({"sleep 1", "write good.xml <ok/>", "repeat 1000", "cpu 0.5 10", "end"});
    job.script = {"0 await stderr sent trickle-up of variety good.xml", "+1 quit"};
}});

TEST_F(GuestFilesTest, PlantedLinksFifosAndHugeFilesAreNeitherFollowedNorSent) {
    HAVREL_SCENARIO& job = scenario(PLANTED);
    const CLIENT_TRANSCRIPT& t = last_run(PLANTED);
    const std::string outside = job.dir() + "/outside";
    const std::string shared = job.slot_file("shared");
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    // Only the guest's plain file went to the client.
    EXPECT_EQ(trickle_files(t), (std::vector<std::string>{"<variety>good.xml</variety>\n<ok/>\n"}));
    EXPECT_TRUE(job.was_logged("can't read trickle trigger file link.xml"));
    EXPECT_TRUE(job.was_logged("can't read trickle trigger file fifo.xml"));
    // Below a linked directory nothing is read or deleted; one plain line says why.
    EXPECT_TRUE(job.was_logged("trickle trigger sub/x.xml lies below a symbolic link or a file "
                               "that is not a directory; it is left in place and not sent"));
    EXPECT_FALSE(job.was_logged("Bad file descriptor"));
    EXPECT_TRUE(job.was_logged("trickle trigger file big.xml is larger than 1048576 bytes; "
                               "deleted without sending"));
    // The planted names are gone; what they pointed at is untouched.
    struct stat st;
    EXPECT_NE(lstat((shared + "/link.xml").c_str(), &st), 0);
    EXPECT_NE(lstat((shared + "/fifo.xml").c_str(), &st), 0);
    EXPECT_NE(lstat((shared + "/big.xml").c_str(), &st), 0);
    EXPECT_EQ(read_text(outside + "/secret.xml"), "<secret>host file</secret>\n");
    EXPECT_EQ(read_text(outside + "/x.xml"), "<secret>behind a linked directory</secret>\n");
    // A linked progress file is not read either: the progress stays at 0.
    std::vector<double> progress = message_numbers(t, "app_status", "fraction_done");
    ASSERT_FALSE(progress.empty());
    for (double f : progress) EXPECT_EQ(f, 0);
    std::string log = job.stderr_text();
    EXPECT_EQ(log.find("host file"), std::string::npos);
    EXPECT_EQ(log.find("behind a linked directory"), std::string::npos);
}

// The guest holds each value until the client has seen it (it waits for the file the client
// writes then), so no value can pass between two status reports however slow the host is.
const SCENARIO_PLAN<GuestFilesTest> PROGRESS("progress", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_shared_directory/>",
                   "<fraction_done_filename>shared/progress.txt</fraction_done_filename>"});
    job.write_guest({"sleep 0.5", "append progress.txt 0.25", "await seen-1",
                     "append progress.txt 0.5 half way", "await seen-2", "append progress.txt 1.7",
                     "await seen-3", "log done", "poweroff"});
    job.script = {"0 await app_status <fraction_done>2.500000e-01", "+0 write shared/seen-1 seen",
                  "+0 await app_status <fraction_done>5.000000e-01", "+0 write shared/seen-2 seen",
                  "+0 await app_status <fraction_done>1.000000e+00", "+0 write shared/seen-3 seen"};
}});

TEST_F(GuestFilesTest, ProgressFileWrittenByTheGuestIsReported) {
    HAVREL_SCENARIO& job = scenario(PROGRESS);
    const CLIENT_TRANSCRIPT& t = last_run(PROGRESS);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(job.was_logged("Virtual machine exited."));
    std::vector<double> progress = message_numbers(t, "app_status", "fraction_done");
    std::vector<double> distinct;
    for (double f : progress) {
        if (distinct.empty() || distinct.back() != f) distinct.push_back(f);
    }
    // The last number in the file counts, capped at 1.
    EXPECT_EQ(distinct, (std::vector<double>{0, 0.25, 0.5, 1}));
}

}  // namespace
