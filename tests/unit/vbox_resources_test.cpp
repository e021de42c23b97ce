// Throttles, network access, statistics, free ports, CPU time and the floppy mailbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "error_numbers.h"
#include "floppyio.h"
#include "vbox_fixture.h"

class VboxResources : public VBOX_TEST {};

TEST_F(VboxResources, NetworkCableOfAStoppedVmIsItsSetting) {
    std::string log = stderr_of([&] { EXPECT_EQ(0, vm.set_network_access(false)); });
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ((std::vector<std::string>{"modifyvm", name, "--cableconnected1", "off"}), runner.calls.back());
    EXPECT_NE(std::string::npos, log.find(" Disabling network access for VM.\n"));
    log = stderr_of([&] { EXPECT_EQ(0, vm.set_network_access(true)); });
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_EQ((std::vector<std::string>{"modifyvm", name, "--cableconnected1", "on"}), runner.calls.back());
    EXPECT_NE(std::string::npos, log.find(" Enabling network access for VM.\n"));
}

TEST_F(VboxResources, NetworkCableOfARunningVmIsItsLinkState) {
    // A running VM's settings are locked by its own session; its link is switched live.
    vm.online = true;
    EXPECT_EQ(0, vm.set_network_access(false));
    EXPECT_EQ((std::vector<std::string>{"controlvm", name, "setlinkstate1", "off"}), runner.calls.back());
    EXPECT_EQ(0, vm.set_network_access(true));
    EXPECT_EQ((std::vector<std::string>{"controlvm", name, "setlinkstate1", "on"}), runner.calls.back());
}

TEST_F(VboxResources, FailedCableChangeStillRecordsTheRequest) {
    runner.expect({"modifyvm", name, "--cableconnected1", "off"}, vbox_sample("80-session-locked-modifyvm-old-wording.txt"), -1);
    int rc = 0;
    stderr_of([&] { rc = vm.set_network_access(false); });
    EXPECT_EQ(static_cast<int>(0x80BB0007u), rc);
    // The flag holds what was asked for, not what VirtualBox did: it is set although 0x80BB0007
    // came back.
    EXPECT_TRUE(vm.network_suspended);
}

TEST_F(VboxResources, NetworkThrottleByVersion) {
    // Old versions take a NIC speed, newer ones a bandwidth group named after the VM plus _net.
    // The switch lies between 4.2.0 and 4.2.18, and an empty version gets the old form. A rate of
    // 0 means no limit: "0" in the old form and 1024G in the new, with 1024GB in the log for both.
    // A rate of 300 becomes "300" or "300K".
    struct CASE {
        const char* version;
        int kb;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"4.2.0r80737", 0, {"modifyvm", name, "--nicspeed1", "0"}, "(1024GB)"},
        {"4.1.24r82872", 300, {"modifyvm", name, "--nicspeed1", "300"}, "(300KB)"},
        {"", 300, {"modifyvm", name, "--nicspeed1", "300"}, "(300KB)"},
        {"4.2.18r88780", 300, {"bandwidthctl", name, "set", name + "_net", "--limit", "300K"}, "(300KB)"},
        {"7.2.4r170995", 0, {"bandwidthctl", name, "set", name + "_net", "--limit", "1024G"}, "(1024GB)"},
    };
    for (auto& c : cases) {
        vm.virtualbox_version = c.version;
        std::string log = stderr_of([&] { EXPECT_EQ(0, vm.set_network_usage(c.kb)); });
        // The runner keeps the commands of earlier rounds too, so the last one is this round's.
        EXPECT_EQ(c.args, runner.calls.back()) << c.version;
        EXPECT_NE(std::string::npos, log.find(std::string(" Setting network throttle for VM. ") + c.message + "\n"));
    }
}

TEST_F(VboxResources, CpuThrottle) {
    std::string log = stderr_of([&] { EXPECT_EQ(0, vm.set_cpu_usage(40)); });
    EXPECT_EQ((std::vector<std::string>{"controlvm", name, "cpuexecutioncap", "40"}), runner.calls.back());
    EXPECT_NE(std::string::npos, log.find(" Setting CPU throttle for VM. (40%)\n"));
    EXPECT_NE(std::string::npos, read_text("vbox_replay.txt").find("controlvm \"" + name + "\" cpuexecutioncap 40 \n"));
}

namespace {
// Holds a loopback port for the test's duration.
struct HELD_PORT {
    int fd = -1;
    int port = 0;
    // Port 0 in the zeroed address asks the system for an unused port, and getsockname then reads
    // back which one it was. Listening keeps it taken until the destructor closes the socket.
    HELD_PORT() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 1);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~HELD_PORT() { close(fd); }
};
}  // namespace

TEST_F(VboxResources, FreePorts) {
    EXPECT_EQ(0, vm.get_remote_desktop_port());
    EXPECT_GT(vm.rd_host_port, 0);

    HELD_PORT taken;
    ASSERT_GT(taken.port, 0);
    // A preset port that is in use has to be given up for another one.
    vm.pf_host_port = taken.port;
    EXPECT_EQ(0, vm.get_port_forwarding_port());
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_NE(taken.port, vm.pf_host_port);

    int free_port = vm.pf_host_port;
    EXPECT_EQ(0, vm.get_port_forwarding_port());
    EXPECT_EQ(free_port, vm.pf_host_port);  // a free port is kept

    // 0 stands for no choice yet, so a new port is picked.
    vm.pf_host_port = 0;
    EXPECT_EQ(0, vm.get_port_forwarding_port());
    EXPECT_GT(vm.pf_host_port, 0);
}

TEST_F(VboxResources, CpuTimeNeverDecreases) {
    vm.vm_pid = getpid();
    // The loop burns CPU time so that the measurement is above 0; volatile keeps the compiler from
    // dropping it.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i) x = x + i;
    double t = vm.get_vm_cpu_time();
    EXPECT_GT(t, 0);
    EXPECT_EQ(t, vm.vm_cpu_time);
    vm.vm_pid = 999999999;  // gone: the measurement gives 0
    EXPECT_EQ(t, vm.get_vm_cpu_time());
    // vm_cpu_time acts as a high-water mark: the real measurement, far below 1e9, does not replace
    // it.
    vm.vm_cpu_time = 1e9;
    vm.vm_pid = getpid();
    EXPECT_EQ(1e9, vm.get_vm_cpu_time());
}

TEST_F(VboxResources, NetworkCountersOfAllAdaptersAreSummed) {
    // The second counter has an extra attribute between unit and name, which the reader must
    // tolerate. The sum is 79582107 + 1000 = 79583107.
    const std::string two =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"79582107\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
        "<Counter c=\"1000\" unit=\"bytes\" vis=\"used\" name=\"/Devices/e1000#1/ReceiveBytes\"/>\n\n"
        "</Statistics>\n";
    runner.expect({"debugvm", name, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}, two);
    runner.expect({"debugvm", name, "statistics", "--pattern", "/Devices/*/TransmitBytes"},
                  "<Statistics>\n</Statistics>\n");
    // -1 cannot be a byte count, so it shows that both values were written, the sent one with 0
    // from a list without counters.
    double received = -1, sent = -1;
    EXPECT_EQ(0, vm.get_vm_network_bytes_received(received));
    EXPECT_EQ(79583107.0, received);
    EXPECT_EQ(0, vm.get_vm_network_bytes_sent(sent));
    EXPECT_EQ(0.0, sent);
    EXPECT_NE(std::string::npos,
              read_text("vbox_replay.txt").find("debugvm \"" + name + "\" statistics --pattern \"/Devices/*/ReceiveBytes\" \n"));
}

TEST_F(VboxResources, FailedStatisticsLeaveTheValue) {
    runner.expect({"debugvm", name, "statistics", "--pattern", "/Devices/*/TransmitBytes"},
                  "VBoxManage: error: Machine '" + name + "' is not currently running\nerror (0x80004005)\n", -1);
    // 42 must survive because a failed query leaves the caller's value alone. The six calls are
    // the first try and five retries; the same code from startvm is not retried.
    double sent = 42;
    stderr_of([&] { EXPECT_EQ(static_cast<int>(0x80004005u), vm.get_vm_network_bytes_sent(sent)); });
    EXPECT_EQ(42, sent);
    EXPECT_EQ(6u, runner.calls.size());
}

TEST_F(VboxResources, FloppyMailbox) {
    std::string data = "user=someone";
    // With floppy I/O off, both directions return 1. Turning it on is not enough, since the
    // channel is still missing.
    EXPECT_EQ(1, vm.write_floppy(data));
    EXPECT_EQ(1, vm.read_floppy(data));
    vm.enable_floppyio = true;
    EXPECT_EQ(1, vm.write_floppy(data));  // no channel yet
    vm.floppy_channel = new FloppyIO(slot.file("vm_floppy_7.img").c_str(), 0);
    ASSERT_TRUE(vm.floppy_channel->ready());
    EXPECT_EQ(0, vm.write_floppy(data));
    std::string image = read_text(slot.file("vm_floppy_7.img"));
    ASSERT_EQ(28672u, image.size());
    // The text sits at the start of the image, and c_str() stops at the first zero byte. Byte
    // 28670, next to last of 28672, is 1 after the host's message.
    EXPECT_EQ(data, std::string(image.c_str()));
    EXPECT_EQ(1, image[28670]);

    // The guest answers through its own area.
    FloppyIO guest(slot.file("vm_floppy_7.img").c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    ASSERT_TRUE(guest.ready());
    // guest is a second channel on the same file, so what it sends is what read_floppy() finds.
    // Byte 28671, the last one, is 0 once the answer has been read.
    guest.send("hello");
    std::string answer;
    EXPECT_EQ(0, vm.read_floppy(answer));
    EXPECT_EQ("hello", answer);
    EXPECT_EQ(0, read_text(slot.file("vm_floppy_7.img"))[28671]);  // taken
    // The switch wins over the channel: writing is refused though the channel is still there.
    vm.enable_floppyio = false;
    EXPECT_EQ(1, vm.write_floppy(data));
}
