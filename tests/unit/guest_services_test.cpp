// Guest services: the floppy text, the two files telling the client how to reach the guest,
// and the client's limits mapped onto VirtualBox's.
#include "guest_services.h"

#include <gtest/gtest.h>

#include <string>

#include "driver_fixture.h"
#include "floppyio.h"

// Gives the driver fixture a known user and host, then calls the guest service functions and
// checks what each leaves behind. The floppy text is compared directly and through the image file,
// the two address files together with the static fields of zelto_runtime, and the throttles
// through the VBoxManage calls that the runner recorded. Ports and limits are set on vm and aid
// before the call, and zero there means not set.
class GuestServices : public DRIVER_TEST {
protected:
    void SetUp() override {
        DRIVER_TEST::SetUp();
        snprintf(aid.user_name, sizeof(aid.user_name), "alice");
        snprintf(aid.authenticator, sizeof(aid.authenticator), "k3y");
        aid.userid = 42;
        aid.hostid = 7;
        // A fraction and a zero show the number format: they come out as 1234.5 and 0, without
        // padding zeros.
        aid.user_total_credit = 1234.5;
        aid.host_total_credit = 0;
    }
    // The host-to-guest area of the floppy image, up to its first zero byte.
    std::string floppy_message(const std::string& image) {
        std::string bytes = read_text(image);
        // Building the string from c_str() does the cutting; returning bytes would keep the rest
        // of the image and break the comparison with the plain text.
        return std::string(bytes.c_str());
    }
};

TEST_F(GuestServices, FloppyCarriesTheUsersIdentityInKeyValueForm) {
    vm.enable_varn_dataformat = true;
    EXPECT_EQ("ZELTO_USERNAME=alice\nZELTO_AUTHENTICATOR=k3y\nZELTO_USERID=42\nZELTO_HOSTID=7\n"
              "ZELTO_USER_TOTAL_CREDIT=1234.5\nZELTO_HOST_TOTAL_CREDIT=0\n",
              floppy_image_text(aid, vm));
}

TEST_F(GuestServices, FloppyCarriesTheInitDataOtherwise) {
    write_init_data("<userid>42</userid>\n");
    EXPECT_EQ("<app_init_data>\n<userid>42</userid>\n</app_init_data>\n", floppy_image_text(aid, vm));
    // Without its source file the text is empty and the reason goes to the log.
    unlink("init_data.xml");
    std::string text;
    std::string log = stderr_of([&] { text = floppy_image_text(aid, vm); });
    EXPECT_EQ("", text);
    EXPECT_NE(std::string::npos, log.find(" can't write init_data.xml to floppy abstration device\n"));
}

TEST_F(GuestServices, FloppyImageIsWrittenOnlyWithTheChannelEnabled) {
    vm.enable_varn_dataformat = true;
    vm.floppy_channel = new FloppyIO("vm_floppy_7.img");
    ASSERT_TRUE(vm.floppy_channel->ready());
    // The channel exists and is ready in both halves, so this flag alone decides whether the image
    // is written.
    vm.enable_floppyio = false;
    set_floppy_image(aid, vm);
    EXPECT_EQ("", floppy_message("vm_floppy_7.img"));
    vm.enable_floppyio = true;
    set_floppy_image(aid, vm);
    EXPECT_EQ(floppy_image_text(aid, vm), floppy_message("vm_floppy_7.img"));
}

TEST_F(GuestServices, PortForwardingIsPublishedOnlyWithBothPorts) {
    vm.pf_guest_port = 80;
    // A guest port without a host port gives the client nothing to connect to, so neither the file
    // nor the URL appears.
    vm.pf_host_port = 0;
    set_port_forwarding_info(aid, vm);
    EXPECT_FALSE(file_present(PORT_FORWARD_FILENAME));
    EXPECT_FALSE(zelto_runtime::send_web_graphics_url);

    vm.pf_host_port = 52713;
    set_port_forwarding_info(aid, vm);
    EXPECT_EQ("<port_forwarding>\n  <rule>\n    <host_port>52713</host_port>\n"
              "    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n",
              read_text(PORT_FORWARD_FILENAME));
    EXPECT_TRUE(zelto_runtime::send_web_graphics_url);
    EXPECT_STREQ("http://localhost:52713", zelto_runtime::web_graphics_url);
}

TEST_F(GuestServices, RemoteDesktopIsPublishedOnlyWithItsPort) {
    set_remote_desktop_info(aid, vm);
    EXPECT_FALSE(file_present(REMOTE_DESKTOP_FILENAME));
    EXPECT_FALSE(zelto_runtime::send_remote_desktop_addr);

    vm.rd_host_port = 52714;
    set_remote_desktop_info(aid, vm);
    EXPECT_EQ("<remote_desktop>\n  <host_port>52714</host_port>\n</remote_desktop>\n",
              read_text(REMOTE_DESKTOP_FILENAME));
    EXPECT_STREQ("localhost:52714", zelto_runtime::remote_desktop_addr);
}

TEST_F(GuestServices, UnwritableFileStillGivesTheAddress) {
    // A directory under the file's name makes opening it for writing fail. The address must still
    // reach the client, as it does not depend on the file.
    ASSERT_EQ(0, mkdir(REMOTE_DESKTOP_FILENAME, 0755));
    vm.rd_host_port = 52714;
    set_remote_desktop_info(aid, vm);
    EXPECT_STREQ("localhost:52714", zelto_runtime::remote_desktop_addr);
}

TEST_F(GuestServices, CpuLimitIsAlwaysApplied) {
    struct CASE {
        double pref;
        const char* cap;
    };
    // 0 means no preference and becomes the full 100. Fractions are cut, so 75.9 gives 75, but 0.5
    // would give 0 and is raised to 1.
    const CASE cases[] = {{0, "100"}, {0.5, "1"}, {75.9, "75"}, {100, "100"}};
    for (const CASE& c : cases) {
        runner.calls.clear();
        aid.global_prefs.cpu_usage_limit = c.pref;
        set_throttles(aid, vm);
        EXPECT_EQ(1, runner.count({"controlvm", name, "cpuexecutioncap", c.cap})) << c.pref;
        EXPECT_TRUE(runner.calls_of("bandwidthctl").empty());
    }
}

TEST_F(GuestServices, NetworkLimitIsTheSmallerSetRateInKilobytes) {
    struct CASE {
        double down, up;
        const char* limit;  // null: no network call
    };
    // A rate of 0 is unset and does not count as the smaller one. 51200 / 1024 gives 50K, and 1500
    // / 1024 is cut to 1K.
    const CASE cases[] = {{102400, 51200, "50K"}, {0, 1500, "1K"}, {4096, 0, "4K"}, {0, 0, nullptr}};
    for (const CASE& c : cases) {
        runner.calls.clear();
        aid.global_prefs.max_bytes_sec_down = c.down;
        aid.global_prefs.max_bytes_sec_up = c.up;
        set_throttles(aid, vm);
        auto calls = runner.calls_of("bandwidthctl");
        if (!c.limit) {
            EXPECT_TRUE(calls.empty()) << c.down << " " << c.up;
            continue;
        }
        // Must be an ASSERT, since calls[0] is read next and does not exist in an empty list.
        ASSERT_EQ(1u, calls.size()) << c.down << " " << c.up;
        EXPECT_EQ((std::vector<std::string>{"bandwidthctl", name, "set", name + "_net", "--limit",
                                            c.limit}),
                  calls[0]);
    }
}
