// ctest-cost: 150
// A client that goes silent while a checkpoint is due but the job's own minimum interval has
// not passed. The runtime opens a critical section for every "yes, checkpoint now" it gives,
// and skips its client-loss test while one is open; asking it only when a snapshot follows
// keeps the loss test working. This scenario must wait for the checkpoint period (60 s) and
// then for the heartbeat give-up (30 s), so it runs on its own in this executable.
#include <gtest/gtest.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"

namespace {

class ClientLossTest : public HAVREL_TEST {};

TEST_F(ClientLossTest, ClientLostWhileACheckpointIsDueButNotAllowedIsNoticedInThirtySeconds) {
    // The default minimum interval of 600 seconds; the client's period of 60.
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>"});
    job.write_guest({"log job started", "repeat 1000", "cpu 0.5 10", "end"});
    job.settings = {"checkpoint_period=60"};
    job.script = {"120 stop_heartbeats",
                  "+0 await stderr No heartbeat from client for 30 sec - exiting",
                  "+0 note noticed"};
    job.timeout = 200;
    CLIENT_TRANSCRIPT t = job.run();

    EXPECT_TRUE(client_loss_noticed_in_time(t));
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    std::vector<VBM_RUN> runs = job.runs();
    EXPECT_EQ(count_runs(runs, {"snapshot", job.vm_name(), "take"}), 0);
    EXPECT_EQ(count_runs(runs, {"controlvm", job.vm_name(), "poweroff"}), 1);
    EXPECT_EQ(job.vm_state(), "poweroff");
}

}  // namespace
