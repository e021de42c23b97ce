// Concurrent VBoxManage runs on one VirtualBox home never corrupt its state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class SimConcurrency : public ::testing::Test {
protected:
    // Members are built in declaration order, and home and slot both read tmp.path(), so tmp has
    // to stay first. It is also destroyed last, after home.
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.path();
};

// Runs every argument vector at the same time and returns their exit statuses.
std::vector<int> all_at_once(const std::vector<std::vector<std::string>>& runs) {
    // Sized before any thread starts, so each thread writes only its own element and the vector
    // never reallocates under it; no lock is needed.
    std::vector<VBM_RESULT> results(runs.size());
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. The references to runs
    // and results stay valid because every thread is joined before the function returns.
    for (size_t i = 0; i < runs.size(); i++) threads.emplace_back([&, i] { results[i] = run_vboxmanage(runs[i]); });
    for (std::thread& t : threads) t.join();
    std::vector<int> statuses;
    for (size_t i = 0; i < runs.size(); i++) {
        statuses.push_back(results[i].status);
        // Element 0 of a run is "-q" here, so element 1 names the subcommand. Each vector
        // therefore needs at least two elements.
        if (results[i].status != 0) ADD_FAILURE() << runs[i][1] << ": " << results[i].output;
    }
    return statuses;
}

TEST_F(SimConcurrency, ParallelCreationsAllLand) {
    const int n = 8;
    std::vector<std::vector<std::string>> create, control, attach;
    for (int i = 0; i < n; i++) {
        std::string vm = "vm" + std::to_string(i);
        write_guest_script(slot + "/" + vm + ".vdi", {"sleep 30"});
        // The commands go into three lists because each needs the one before: a controller needs
        // its VM, and a disk needs its controller.
        create.push_back({"-q", "createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26", "--register"});
        control.push_back({"-q", "storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide"});
        attach.push_back({"-q", "storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                          "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + vm + ".vdi"});
    }
    // all_at_once joins its eight runs before returning, so steps never overlap; only commands of
    // the same kind race.
    for (const auto& step : {create, control, attach})
        for (int status : all_at_once(step)) EXPECT_EQ(0, status);
    std::string vms = vbm({"list", "vms"}).output;
    std::string hdds = vbm({"list", "hdds"}).output;
    for (int i = 0; i < n; i++) {
        std::string vm = "vm" + std::to_string(i);
        // The quotes and brace around the name make it match as a whole, so a longer name that
        // starts the same cannot satisfy the check.
        EXPECT_TRUE(contains(vms, "\"" + vm + "\" {")) << vms;
        EXPECT_TRUE(contains(hdds, "Location:       " + slot + "/" + vm + ".vdi\n")) << hdds;
        EXPECT_TRUE(contains(vbm({"showhdinfo", slot + "/" + vm + ".vdi"}).output, "In use by VMs:  " + vm + " (UUID: "));
    }
    // With n = 8 this is 24 parallel runs, the two lists and 8 showhdinfo calls, 34 in all. A
    // smaller number means concurrent runs lost log entries.
    EXPECT_EQ(static_cast<size_t>(3 * n + 2 + n), home.argv_log().size());
}

TEST_F(SimConcurrency, PollingWhileTheVmIsControlledSeesWholeAnswers) {
    write_guest_script(slot + "/vm.vdi", {"traffic 1000 1000", "sleep 30"});
    ASSERT_EQ(0, vbm({"createvm", "--name", "vm", "--basefolder", slot, "--register"}).status);
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
                      "hdd", "--medium", slot + "/vm.vdi"})
                     .status);
    ASSERT_EQ(0, vbm({"bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"}).status);
    ASSERT_EQ(0, vbm({"startvm", "vm", "--type", "headless"}).status);
    ASSERT_TRUE(wait_vm_state("vm", "running"));

    // One thread polls as the wrapper's supervision loop does while others change the VM.
    std::atomic<bool> stop(false);
    // A torn poll is one that failed or lacks either key at the start of a line, as a half-written
    // state could produce.
    std::atomic<int> polls(0), torn(0);
    // From here to the join only EXPECT is used: a failing ASSERT would return with the thread
    // still joinable, and its destructor would terminate the program.
    std::thread poller([&] {
        while (!stop) {
            VBM_RESULT r = vbm({"showvminfo", "vm", "--machinereadable"});
            if (r.status != 0 || !contains(r.output, "\nVMState=\"") || !contains(r.output, "\nhidkeyboard=")) torn++;
            polls++;
        }
    });
    std::vector<int> statuses = all_at_once({{"-q", "controlvm", "vm", "cpuexecutioncap", "50"},
                                             {"-q", "debugvm", "vm", "statistics", "--pattern", "/Devices/*"},
                                             {"-q", "snapshot", "vm", "take", "one"},
                                             {"-q", "bandwidthctl", "vm", "set", "vm_net", "--limit", "50K"}});
    for (int s : statuses) EXPECT_EQ(0, s);
    // Pause and resume sit in separate batches, so the resume cannot start before the pause has
    // finished.
    statuses = all_at_once({{"-q", "controlvm", "vm", "pause"}, {"-q", "debugvm", "vm", "statistics"}});
    EXPECT_EQ(0, statuses[0]);
    EXPECT_EQ(0, statuses[1]);
    EXPECT_EQ("paused", vm_state_of("vm"));
    statuses = all_at_once({{"-q", "controlvm", "vm", "resume"}, {"-q", "snapshot", "vm", "list"}});
    // The snapshot listing's status is not compared here, but all_at_once has already recorded a
    // failure if it was not 0.
    EXPECT_EQ(0, statuses[0]);
    stop = true;
    poller.join();
    // Without at least one poll, the zero torn count below would prove nothing.
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ("running", vm_state_of("vm"));
    std::string info = vbm({"showvminfo", "vm", "--machinereadable"}).output;
    EXPECT_TRUE(contains(info, "\ncpuexecutioncap=50\n")) << info;
    EXPECT_TRUE(contains(info, "SnapshotName=\"one\"")) << info;
    // Groups can only be added to a VM that does not run.
    EXPECT_TRUE(contains(vbm({"bandwidthctl", "vm", "add", "other", "--type", "network", "--limit", "1M"}).output,
                         "The machine is not mutable (state is Running)"));
    // The group was created with 1024G, so 50 Kbytes/sec shows that the limit set in the parallel
    // batch was kept.
    EXPECT_TRUE(contains(vbm({"bandwidthctl", "vm", "list"}).output, "Name: 'vm_net', Type: Network, Limit: 50 Kbytes/sec"));
}

TEST_F(SimConcurrency, CountedFaultsAreUsedExactlyOnceEach) {
    home.set_faults("fail list/vms 5 silent\n");
    std::vector<std::thread> threads;
    std::atomic<int> silent(0), spoke(0);
    // With no VMs the list is empty even without a fault, so one must exist for empty output to
    // mean a silenced run. createvm does not match list/vms and leaves the count at 5.
    ASSERT_EQ(0, vbm({"createvm", "--name", "vm", "--basefolder", slot, "--register"}).status);
    for (int i = 0; i < 12; i++)
        threads.emplace_back([&] {
            if (vbm({"list", "vms"}).output.empty()) silent++;
            else spoke++;
        });
    for (std::thread& t : threads) t.join();
    // Of 12 runs, 5 use up the count and 7 answer. If two runs read the same count before either
    // wrote it back, more than 5 would be silent.
    EXPECT_EQ(5, silent.load());
    EXPECT_EQ(7, spoke.load());
    // A used-up fault stays in the file with count 0; its line is not removed.
    EXPECT_EQ("fail list/vms 0 silent\n", home.faults());
}

}  // namespace
