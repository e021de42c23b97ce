// ctest-cost: 55
// A client that goes silent while a checkpoint is due but the job's own minimum interval has
// not passed. The runtime opens a critical section for every "yes, checkpoint now" it gives,
// and skips its client-loss test while one is open; asking it only when a snapshot follows
// keeps the loss test working. The client's checkpoint period is 5 s, so the checkpoint has
// been due for three periods when the heartbeats stop; the heartbeat give-up (30 s) still has
// to pass, so the scenario runs on its own in this executable.
#include <gtest/gtest.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"

namespace {

class ClientLossTest : public HAVREL_TEST {};

TEST_F(ClientLossTest, ClientLostWhileACheckpointIsDueButNotAllowedIsNoticedInThirtySeconds) {
    // The default minimum interval of 600 seconds; the client's period of 5.
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.write_guest({"log job started", "repeat 1000", "cpu 0.5 10", "end"});
    job.settings = {"checkpoint_period=5"};
    job.script = {"20 stop_heartbeats",
                  "+0 await stderr No heartbeat from client for 30 sec - exiting",
                  "+0 note noticed"};
    job.timeout = 90;
    CLIENT_TRANSCRIPT t = job.run();

    EXPECT_TRUE(job.was_logged("Checkpoint Interval is now 5 seconds."));
    // The checkpoint was due from 5 s on; the heartbeats stopped at 20 s.
    const TRANSCRIPT_RECORD* stopped = fired(t, "stop_heartbeats");
    ASSERT_TRUE(stopped);
    EXPECT_GE(stopped->time, 20);
    EXPECT_TRUE(client_loss_noticed_in_time(t));
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"snapshot", job.vm_name(), "take"}), 0);
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "poweroff"}), 1);
    EXPECT_EQ(job.vm_state(), "poweroff");
}

}  // namespace
