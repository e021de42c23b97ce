// The simulated guest: its script, its CPU use under an execution cap, its network counters,
// its endings, the floppy mailbox and the shared folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim_home.h"
#include "test_support.h"

namespace {

// Runs simulated VMs from short guest scripts and checks what they leave behind: lines in the VM
// log, files in the shared folder, CPU time, byte counters, open ports and machine states. Each
// test gets a fresh fixture whose temporary directory serves both as the home of the simulation
// and as the slot that holds the VMs, their disk images and the shared folder. A test creates a
// VM, applies settings that need a stopped VM, starts it and then polls, because the guest
// advances in a process of its own. Checks that something does not happen wait for a poll to time
// out.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class SimGuest : public ::testing::Test {
protected:
    // Must stay the first member: home and slot are both initialised from tmp.path(), and members
    // are built in the order of declaration and destroyed in reverse, so the directory outlives
    // home.
    TEMP_DIR tmp;
    SIM_HOME home{tmp.path()};
    std::string slot = tmp.path();

    void create(const std::string& vm, const std::vector<std::string>& script) {
        // The helper returns an empty string on success; any other text is shown by the failed
        // assertion. A failure leaves only this function, and the test body goes on with the
        // failure recorded.
        ASSERT_EQ("", create_sim_vm(slot, vm, script));
    }
    void start(const std::string& vm) {
        VBM_RESULT r = vbm({"startvm", vm, "--type", "headless"});
        ASSERT_EQ(0, r.status) << r.output;
    }
    std::string log(const std::string& vm) { return sim_vm_log(slot, vm); }
    long pid(const std::string& vm) {
        std::string l = log(vm);
        size_t p = l.find("Process ID: ");
        // 12 is the length of "Process ID: ", so atol starts at the first digit. 0 means the log
        // has no such line yet.
        return p == std::string::npos ? 0 : atol(l.c_str() + p + 12);
    }
    bool wait_log(const std::string& vm, const std::string& text, double timeout = 5) {
        // The log is read again on every poll. A timeout returns false instead of failing, so the
        // caller has to assert the result.
        return wait_until([&] { return contains(log(vm), text); }, timeout);
    }
    // Bytes received by NIC 1, from debugvm statistics.
    double received(const std::string& vm) {
        // The star stands for the device name, which differs between releases. The first counter
        // in the output is taken: c="1234" gives 1234, and -1 means that no counter was found,
        // which keeps a wait for a larger value going.
        std::string out = vbm({"debugvm", vm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}).output;
        size_t p = out.find("c=\"");
        return p == std::string::npos ? -1 : atof(out.c_str() + p + 3);
    }
};

// User plus system CPU seconds of a process.
double cpu_seconds(long pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name in /proc stat is in parentheses and may itself contain blanks, so splitting
    // starts after the last ')'. The first word is then field 3, which puts user time (field 14)
    // at f[11] and system time (field 15) at f[12].
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    // The fields count clock ticks: at 100 ticks per second, 120 + 30 ticks give 1.5 s. Too few
    // fields, as from an empty text, give -1.
    return f.size() > 13 ? (atof(f[11].c_str()) + atof(f[12].c_str())) / sysconf(_SC_CLK_TCK) : -1;
}

// A TCP port on 127.0.0.1 that is free at the moment of the call.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 is still in the address, which asks the kernel to pick a free port; getsockname then
    // reads back which one it was. Closing the socket releases the port for the VM to bind.
    bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// True when something listens on the loopback port. The kernel completes the connection from the
// listen queue, so the other side need not have accepted it yet.
bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    return ok;
}

TEST_F(SimGuest, RunningVmHoldsItsForwardedAndRemoteDesktopPorts) {
    home.set_faults("extpack present\n");
    create("vm", {"sleep 30"});
    int forwarded = free_port(), desktop = free_port();
    // The fields are rule name, protocol, host address, host port, guest address (left empty) and
    // guest port 80. Both port settings are made before the start, while the VM is not yet locked.
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--natpf1", "havrel,tcp,127.0.0.1," + std::to_string(forwarded) + ",,80"}).status);
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                      "--vrdeauthtype", "null", "--vrdeport", std::to_string(desktop), "--vrdeaddress", "127.0.0.1"})
                     .status);
    EXPECT_FALSE(can_connect(forwarded));
    start("vm");
    EXPECT_TRUE(can_connect(forwarded));
    EXPECT_TRUE(can_connect(desktop));
    EXPECT_TRUE(contains(log("vm"), "NAT: set redirect TCP host port " + std::to_string(forwarded) + " => guest port 80"));
    EXPECT_TRUE(contains(log("vm"), "VRDP: TCP server listening on port " + std::to_string(desktop) + "."));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "poweroff"}).status);
    // The ports belong to the VM process, so they are polled rather than expected to be closed the
    // moment poweroff returns.
    EXPECT_TRUE(wait_until([&] { return !can_connect(forwarded) && !can_connect(desktop); }, 3));
}

TEST_F(SimGuest, ExecutionCapLimitsTheCpuTheGuestBurns) {
    // The two VMs reach their limits by different ways: this one asks for 100 and is held down by
    // the execution cap set below, the other asks for only 50 in its script.
    create("capped", {"cpu 1.5 100", "log burnt", "sleep 30"});
    create("half", {"cpu 1.5 50", "log burnt", "sleep 30"});
    start("capped");
    // The cap reaches a guest that may already be burning at full rate. 25% of 1.5 s is 0.375 s,
    // and the upper bound of 0.6 leaves room for that start.
    ASSERT_EQ(0, vbm({"controlvm", "capped", "cpuexecutioncap", "25"}).status);
    start("half");
    // The script logs this line after its cpu step, so once it appears the whole burn is in the
    // process times read below.
    ASSERT_TRUE(wait_log("capped", "main     burnt"));
    ASSERT_TRUE(wait_log("half", "main     burnt"));
    double capped = cpu_seconds(pid("capped")), half = cpu_seconds(pid("half"));
    // 25% and 50% of 1.5 s, with room for a busy test machine.
    EXPECT_GT(capped, 0.1);
    EXPECT_LT(capped, 0.6);
    EXPECT_GT(half, 0.25);
    EXPECT_LT(half, 1.05);
    EXPECT_TRUE(contains(vbm({"showvminfo", "capped", "--machinereadable"}).output, "\ncpuexecutioncap=25\n"));
    // Sleeping costs nothing.
    double before = cpu_seconds(pid("half"));
    // The wait is meant to time out: more than 0.05 s of CPU within 0.3 s of sleeping would fail
    // the test.
    EXPECT_FALSE(wait_until([&] { return cpu_seconds(pid("half")) > before + 0.05; }, 0.3));
}

TEST_F(SimGuest, DisconnectedCableStopsTheTraffic) {
    create("vm", {"traffic 200000 100000", "net 5 7", "sleep 30"});
    start("vm");
    ASSERT_TRUE(wait_until([&] { return received("vm") > 1000; }, 5));
    VBM_RESULT stats = vbm({"debugvm", "vm", "statistics", "--pattern", "/Devices/e1000#0/*"});
    EXPECT_EQ(0, stats.status);
    std::istringstream lines(stats.output);
    std::vector<std::string> l;
    std::string line;
    while (std::getline(lines, line)) l.push_back(line);
    // Two counters between the XML declaration, the opening tag and the closing tag make five
    // lines. The assertion also guards the indexing of l[0] to l[4].
    ASSERT_EQ(5u, l.size()) << stats.output;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>", l[0]);
    EXPECT_EQ("<Statistics>", l[1]);
    EXPECT_EQ(0u, l[2].find("<Counter c=\""));
    EXPECT_TRUE(contains(l[2], "\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>")) << l[2];
    EXPECT_TRUE(contains(l[3], "name=\"/Devices/e1000#0/TransmitBytes\"/>")) << l[3];
    EXPECT_EQ("</Statistics>", l[4]);

    ASSERT_EQ(0, vbm({"controlvm", "vm", "setlinkstate1", "off"}).status);
    // Read after the link went down, so it is the final count. It must hold for 0.3 s and then be
    // exceeded once the link is up again.
    double off = received("vm");
    EXPECT_FALSE(wait_until([&] { return received("vm") > off; }, 0.3));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "setlinkstate1", "on"}).status);
    EXPECT_TRUE(wait_until([&] { return received("vm") > off; }, 3));
    EXPECT_TRUE(contains(log("vm"), "E1000#0: Link is down"));

    // With modifyvm allowed on a running VM, --cableconnected1 off stops it the same way.
    home.add_fault("allow modifyvm-running");
    ASSERT_EQ(0, vbm({"modifyvm", "vm", "--cableconnected1", "off"}).status);
    double off2 = received("vm");
    EXPECT_FALSE(wait_until([&] { return received("vm") > off2; }, 0.3));
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).output, "cableconnected1=\"off\""));
}

TEST_F(SimGuest, GuestEndingsGiveTheirStates) {
    struct CASE {
        const char* vm;
        const char* command;
        const char* state;
        const char* log_text;
    } cases[] = {
        {"crashes", "crash 3", "aborted", "main     going"},
        {"meditates", "guru", "gurumeditation", "Guru Meditation 1155 (VINF_EM_TRIPLE_FAULT)"},
        {"stops", "poweroff", "poweroff", "Console: Machine state changed to 'PoweredOff'"},
    };
    // The closing sleep would keep a VM running if its ending command did nothing, so the expected
    // state has to come from that command. The 7 set by the status line is the exit code looked
    // for in VBoxSVC.log.
    for (const CASE& c : cases) create(c.vm, {"status 7", "log going", c.command, "sleep 30"});
    for (const CASE& c : cases) start(c.vm);
    for (const CASE& c : cases) {
        EXPECT_TRUE(wait_vm_state(c.vm, c.state)) << c.vm << ": " << vm_state_of(c.vm);
        EXPECT_TRUE(contains(log(c.vm), c.log_text)) << c.vm;
    }
    EXPECT_TRUE(contains(read_text(home.file("VBoxSVC.log")), "ended with exit code 7; machine state PoweredOff"));
    EXPECT_TRUE(contains(read_text(home.file("VBoxSVC.log")), "is gone; machine state Running -> Aborted"));
    // A VM in guru meditation still has its process until it is powered off.
    EXPECT_EQ(0, kill(static_cast<pid_t>(pid("meditates")), 0));
    EXPECT_EQ(0, vbm({"controlvm", "meditates", "poweroff"}).status);
    EXPECT_EQ("poweroff", vm_state_of("meditates"));
    // An aborted VM starts again from the beginning.
    start("crashes");
    EXPECT_TRUE(wait_vm_state("crashes", "aborted"));
}

TEST_F(SimGuest, MarkersLandInTheVmLog) {
    // The unknown command is the sixth entry, and the error counts script lines from 1. It does
    // not end the script: the log line after it must still appear.
    create("vm", {"marker guest-oom", "marker host-oom", "marker vtx-disabled", "marker amdv-in-use", "hostlog custom line",
                  "frobnicate", "log done", "sleep 30"});
    start("vm");
    ASSERT_TRUE(wait_log("vm", "main     done"));
    std::string l = log("vm");
    for (const char* marker : {"EXIT_OUT_OF_MEMORY", "VERR_NO_MEMORY", "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_SVM_IN_USE",
                               " custom line\n", "guest-script: line 6: unknown command 'frobnicate'"})
        EXPECT_TRUE(contains(l, marker)) << marker;
}

TEST_F(SimGuest, FloppyMessageReachesTheSharedFolder) {
    create("vm", {"floppy init_data.xml 5", "write got.txt yes", "sleep 30"});
    std::string img = slot + "/vm_floppy_0.img";
    std::string image(28672, '\0');
    std::string message = "<app_init_data>\n<slot>0</slot>\n</app_init_data>\n";
    image.replace(0, message.size(), message);
    // The second to last byte of the 28672 byte image is the mailbox flag. It is set to 1 together
    // with the message, and the guest clears it to 0 once it has taken the message, which is
    // checked below.
    image[28670] = 1;
    write_text(img, image);
    ASSERT_EQ(0, vbm({"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status);
    ASSERT_EQ(0, vbm({"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--medium", img})
                     .status);
    start("vm");
    // The script writes this file after its floppy step, so its presence means the message has
    // already been handled.
    ASSERT_TRUE(wait_until([&] { return file_present(slot + "/shared/got.txt"); }, 5));
    EXPECT_EQ(message, read_text(slot + "/shared/init_data.xml"));
    EXPECT_EQ(0, read_text(img)[28670]);
    EXPECT_TRUE(contains(vbm({"showvminfo", "vm", "--machinereadable"}).output, "\"Floppy Controller-0-0\"=\"" + img + "\""));
}

TEST_F(SimGuest, GuestWritesStayInsideTheSharedFolder) {
    mkdir((slot + "/outside").c_str(), 0755);
    create("vm", {"write ../escape.txt x", "write /tmp/absolute.txt x", "write link/x.txt x", "append sub/ok.txt fine",
                  "write plain.txt a\\tb\\nc", "log done", "sleep 30"});
    mkdir((slot + "/shared/sub").c_str(), 0755);
    // The path link/x.txt has neither a leading slash nor "..", yet through this link it would
    // land in the outside folder. The link is made before the start so that the guest meets it.
    ASSERT_EQ(0, symlink((slot + "/outside").c_str(), (slot + "/shared/link").c_str()));
    start("vm");
    // Refused writes do not stop the script. Waiting for its last log line makes the checks for
    // absent files meaningful.
    ASSERT_TRUE(wait_log("vm", "main     done"));
    EXPECT_FALSE(file_present(slot + "/escape.txt"));
    EXPECT_FALSE(file_present(slot + "/outside/x.txt"));
    EXPECT_EQ("fine\n", read_text(slot + "/shared/sub/ok.txt"));
    // The script text holds backslash escapes, which the guest turns into a tab and a newline; the
    // write adds a final newline of its own.
    EXPECT_EQ("a\tb\nc\n", read_text(slot + "/shared/plain.txt"));
    std::string l = log("vm");
    EXPECT_TRUE(contains(l, "refused path '../escape.txt'")) << l;
    EXPECT_TRUE(contains(l, "refused path '/tmp/absolute.txt'")) << l;
    EXPECT_TRUE(contains(l, "refused symbolic link 'link/x.txt'")) << l;
}

TEST_F(SimGuest, PausedGuestDoesNotAdvanceAndLoopsRepeat) {
    create("vm", {"repeat 3", "append r.txt x", "end", "sleep 0.5", "write after.txt done", "sleep 30"});
    start("vm");
    ASSERT_TRUE(wait_until([&] { return read_text(slot + "/shared/r.txt") == "x\nx\nx\n"; }, 5));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "pause"}).status);
    // The pause has to arrive during the 0.5 s sleep. Watching for 0.7 s is longer than that
    // sleep, so a guest that kept counting would write the file and fail here.
    EXPECT_FALSE(wait_until([&] { return file_present(slot + "/shared/after.txt"); }, 0.7));
    ASSERT_EQ(0, vbm({"controlvm", "vm", "resume"}).status);
    EXPECT_TRUE(wait_until([&] { return file_present(slot + "/shared/after.txt"); }, 3));
    EXPECT_TRUE(contains(log("vm"), "Console: Machine state changed to 'Paused'"));
}

}  // namespace
