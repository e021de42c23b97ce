// The VM's network towards the client: port forwarding into the guest and the remote-desktop
// server (the two files for the client and the texts on the graphics channel), the ports kept
// across runs, and the network cable following the client's network permission. The scenarios
// all run at once before the first test; each test checks one of them.
#include <gtest/gtest.h>
#include <stdio.h>

#include "havrel_endings.h"
#include "havrel_scenario.h"
#include "scenario_suite.h"

namespace {

class NetworkTest : public SCENARIO_SUITE<NetworkTest> {};

// The host port of a VBoxManage option in the runs, or 0.
int port_after(const std::vector<VBM_RUN>& runs, const std::string& option) {
    for (const VBM_RUN& r : runs) {
        for (size_t i = 0; i + 1 < r.size(); i++) {
            if (r[i] == option) return atoi(r[i + 1].c_str());
        }
    }
    return 0;
}

const SCENARIO_PLAN<NetworkTest> PORTS("ports", {[](HAVREL_SCENARIO& job) {
    job.add_fault("extpack present");
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_network/>", "<pf_guest_port>80</pf_guest_port>",
                   "<pf_host_port>1</pf_host_port>", "<enable_remotedesktop/>"});
    job.write_guest({"log serving", "repeat 100", "cpu 0.5 10", "end"});
    job.script = {AWAIT_FIRST_PASS, "+0 await graphics_reply <remote_desktop_addr>", "+1 quit"};
},
// The same job started again.
[](HAVREL_SCENARIO&) {}});

TEST_F(NetworkTest, PortForwardingAndRemoteDesktopArePublishedToTheClient) {
    HAVREL_SCENARIO& job = scenario(PORTS);
    const CLIENT_TRANSCRIPT& t = runs_of(PORTS)[0];
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));

    const std::string vm = job.vm_name();
    std::vector<std::vector<VBM_RUN>> starts = runs_per_start(job.runs());
    ASSERT_EQ(starts.size(), 2u);
    const std::vector<VBM_RUN>& runs = starts[0];
    // The rule: a free host port on the loopback address (the job file's host port does not
    // count), to the guest's port 80.
    int rule = find_run(runs, {"modifyvm", vm, "--natpf1"});
    ASSERT_GE(rule, 0);
    ASSERT_EQ(runs[rule].size(), 4u);
    int pf = 0;
    ASSERT_EQ(sscanf(runs[rule][3].c_str(), "havrel,tcp,127.0.0.1,%d,,80", &pf), 1) << runs[rule][3];
    EXPECT_GT(pf, 1);
    EXPECT_EQ(runs[rule][3], "havrel,tcp,127.0.0.1," + std::to_string(pf) + ",,80");
    int rd = port_after(runs, "--vrdeport");
    ASSERT_GT(rd, 0);
    EXPECT_NE(rd, pf);
    EXPECT_TRUE(runs_in_order(
        runs, {{"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
               {"modifyvm", vm, "--cableconnected1", "on"},
               {"modifyvm", vm, "--natpf1"},
               {"list", "extpacks"},
               {"modifyvm", vm, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
                "default", "--vrdeauthtype", "null", "--vrdeport", std::to_string(rd),
                "--vrdeaddress", "127.0.0.1"},
               {"startvm", vm}}));
    EXPECT_TRUE(job.was_logged("Enabling network access for VM."));
    EXPECT_TRUE(job.was_logged("Enabling VM firewall rules."));
    EXPECT_TRUE(job.was_logged("Enabling remote desktop for VM."));

    // What the client is told, in files and on the graphics channel.
    EXPECT_EQ(read_text(job.slot_file("vbox_port_forward.xml")),
              "<port_forwarding>\n  <rule>\n    <host_port>" + std::to_string(pf) +
                  "</host_port>\n    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n");
    EXPECT_EQ(read_text(job.slot_file("vbox_remote_desktop.xml")),
              "<remote_desktop>\n  <host_port>" + std::to_string(rd) +
                  "</host_port>\n</remote_desktop>\n");
    std::vector<TRANSCRIPT_RECORD> graphics = t.seen("graphics_reply");
    ASSERT_EQ(graphics.size(), 2u);
    EXPECT_EQ(graphics[0].text,
              "<web_graphics_url>http://localhost:" + std::to_string(pf) + "</web_graphics_url>");
    EXPECT_EQ(graphics[1].text,
              "<remote_desktop_addr>localhost:" + std::to_string(rd) + "</remote_desktop_addr>");
    // The ports are kept for the next run.
    char checkpoint[128];
    snprintf(checkpoint, sizeof(checkpoint), "0.000000 0.000000 %d %d\n", pf, rd);
    EXPECT_EQ(read_text(job.slot_file("vbox_checkpoint.txt")), checkpoint);

    // The next run finds the VM configured and publishes the same ports again.
    const CLIENT_TRANSCRIPT& again = runs_of(PORTS)[1];
    EXPECT_TRUE(temporary_exit_with(again, "86400\n"));
    const std::vector<VBM_RUN>& later = starts[1];
    EXPECT_EQ(count_runs(later, {"createvm"}), 0);
    EXPECT_EQ(count_runs(later, {"modifyvm", vm, "--natpf1"}), 0);
    std::vector<TRANSCRIPT_RECORD> graphics_again = again.seen("graphics_reply");
    ASSERT_EQ(graphics_again.size(), 2u);
    EXPECT_EQ(graphics_again[0].text, graphics[0].text);
    EXPECT_EQ(graphics_again[1].text, graphics[1].text);
}

const SCENARIO_PLAN<NetworkTest> NO_EXTENSION_PACK("no_extension_pack", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_remotedesktop/>", "<job_duration>2</job_duration>"});
    job.write_guest({"repeat 100", "cpu 0.5 10", "end"});
}});

TEST_F(NetworkTest, RemoteDesktopWithoutTheExtensionPackIsOnlyNoted) {
    HAVREL_SCENARIO& job = scenario(NO_EXTENSION_PACK);
    const CLIENT_TRANSCRIPT& t = last_run(NO_EXTENSION_PACK);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(job.was_logged("Required extension pack not installed, remote desktop not enabled."));
    EXPECT_EQ(count_runs(job.runs(), {"modifyvm", job.vm_name(), "--vrde"}), 0);
    EXPECT_FALSE(file_present(job.slot_file("vbox_remote_desktop.xml")));
    EXPECT_FALSE(file_present(job.slot_file("vbox_port_forward.xml")));
    EXPECT_TRUE(t.seen("graphics_reply").empty());
}

// From 7.2.6 on VirtualBox has its own remote-desktop server: no pack needed.
const SCENARIO_PLAN<NetworkTest> BUILT_IN_REMOTE_DESKTOP("built_in_remote_desktop", {[](HAVREL_SCENARIO& job) {
    job.add_fault("version 7.2.6r172322");
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_remotedesktop/>", "<job_duration>2</job_duration>"});
    job.write_guest({"repeat 100", "cpu 0.5 10", "end"});
}});

TEST_F(NetworkTest, RemoteDesktopNeedsNoPackFrom726) {
    HAVREL_SCENARIO& job = scenario(BUILT_IN_REMOTE_DESKTOP);
    const CLIENT_TRANSCRIPT& t = last_run(BUILT_IN_REMOTE_DESKTOP);
    EXPECT_TRUE(finished_with(job, t, 0));
    EXPECT_TRUE(job.was_logged("VirtualBox 7.2.6r172322 has a built-in remote desktop server; no extension pack is "
                               "needed."));
    EXPECT_FALSE(job.was_logged("Required extension pack not installed"));
    EXPECT_EQ(count_runs(job.runs(), {"list", "extpacks"}), 0);
    EXPECT_EQ(count_runs(job.runs(), {"modifyvm", job.vm_name(), "--vrde", "on"}), 1);
    EXPECT_TRUE(file_present(job.slot_file("vbox_remote_desktop.xml")));
    EXPECT_FALSE(t.seen("graphics_reply").empty());
}

const SCENARIO_PLAN<NetworkTest> NETWORK_SUSPENSION("network_suspension", {[](HAVREL_SCENARIO& job) {
    job.write_job({"<os_name>Linux26</os_name>", "<memory_size_mb>128</memory_size_mb>",
                   "<enable_network/>"});
    job.write_guest({"traffic 1000 200", "repeat 100", "cpu 0.5 10", "end"});
    job.script = {AWAIT_FIRST_PASS,
                  "+1 suspend_network",
                  "+0 await stderr Disabling network access for VM.",
                  "+2 resume_network",
                  "+0 await stderr Enabling network access for VM.",
                  "+1 quit"};
}});

TEST_F(NetworkTest, ClientSuspendingTheNetworkUnplugsTheRunningVmsCable) {
    HAVREL_SCENARIO& job = scenario(NETWORK_SUSPENSION);
    const CLIENT_TRANSCRIPT& t = last_run(NETWORK_SUSPENSION);
    EXPECT_TRUE(temporary_exit_with(t, "86400\n"));
    const std::string vm = job.vm_name();
    std::vector<VBM_RUN> runs = job.runs();
    // A running VM's cable is switched live; its settings are locked by its own session.
    EXPECT_TRUE(runs_in_order(runs, {{"startvm", vm},
                                     {"controlvm", vm, "setlinkstate1", "off"},
                                     {"controlvm", vm, "setlinkstate1", "on"},
                                     {"controlvm", vm, "poweroff"}}));
    EXPECT_EQ(count_runs(runs, {"controlvm", vm, "setlinkstate1"}), 2);
    int start = find_run(runs, {"startvm", vm});
    EXPECT_EQ(find_run(runs, {"modifyvm", vm, "--cableconnected1"}, start), -1);
    EXPECT_FALSE(job.was_logged("Error in disable network"));
    EXPECT_FALSE(job.was_logged("Error in enable network"));
    // The heartbeats carried the permission.
    EXPECT_NE(t.first("sent", "heartbeat", "<suspend_network/>"), nullptr);
}

}  // namespace
