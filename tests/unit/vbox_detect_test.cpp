// Finding VirtualBox: home directory, version, host readiness, extension pack, comparisons.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

namespace {

// Restores one environment variable at the end of a test.
class SAVED_ENV {
public:
    // The value is copied into a string because the pointer from getenv may be invalidated by a
    // later setenv or unsetenv. `had` keeps an unset variable apart from one that is set but
    // empty.
    explicit SAVED_ENV(const char* name) : name(name) {
        const char* v = getenv(name);
        had = v != nullptr;
        if (v) value = v;
    }
    // A variable that was not set before is removed again rather than set to an empty string,
    // since getenv returns a null pointer for the first and "" for the second.
    ~SAVED_ENV() {
        if (had) {
            setenv(name, value.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    // Held as a bare pointer, so the name must outlive the object; the string literals passed
    // below do.
    const char* name;
    bool had;
    std::string value;
};

}  // namespace

// The tests change the environment of the whole test process. The two members save it before the
// test body runs and put it back on destruction, which also happens when an ASSERT leaves a test
// early.
class VboxDetect : public VBOX_TEST {
protected:
    SAVED_ENV saved_user_home{"VBOX_USER_HOME"};
    SAVED_ENV saved_home{"HOME"};
};

TEST_F(VboxDetect, UserHomeFromEnvironmentUnchanged) {
    setenv("VBOX_USER_HOME", "/tmp/vb", 1);
    setenv("HOME", "/Users/x", 1);
    runner.expect({"--version"}, vbox_sample("01-version-7.1.8.txt"));
    EXPECT_EQ(0, vm.initialize());
    EXPECT_EQ("/tmp/vb", vm.virtualbox_home_directory);
    EXPECT_STREQ("/tmp/vb", getenv("VBOX_USER_HOME"));
    EXPECT_EQ("7.1.8r168469", vm.virtualbox_version);
    EXPECT_EQ("", vm.virtualbox_install_directory);
    ASSERT_EQ(1u, runner.calls.size());
    // The runner records the arguments alone, while the trace file holds the full command line
    // with the program name and `-q`. For this command the trace has a blank before the newline.
    EXPECT_EQ((std::vector<std::string>{"--version"}), runner.calls[0]);
    EXPECT_EQ("VBoxManage -q --version \n", read_text("vbox_replay.txt"));
}

TEST_F(VboxDetect, HomeDirectoryBelowHome) {
    unsetenv("VBOX_USER_HOME");
    setenv("HOME", "/Users/x", 1);
    // No version output is scripted here, so the result is not checked; only the choice of the
    // home directory matters. The path is derived from HOME and is not written back to
    // VBOX_USER_HOME.
    vm.initialize();
    EXPECT_EQ("/Users/x/.VirtualBox", vm.virtualbox_home_directory);
    EXPECT_EQ(nullptr, getenv("VBOX_USER_HOME"));
}

TEST_F(VboxDetect, SandboxKeepsVirtualBoxBesideTheProjects) {
    setenv("VBOX_USER_HOME", "/tmp/vb", 1);
    // The project directory must really exist: the expected path goes through `project/..`, which
    // the system can resolve only when `project` is there.
    std::string projects = slot.path() + "/projects";
    mkdir(projects.c_str(), 0755);
    std::string project = projects + "/p";
    mkdir(project.c_str(), 0755);
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project.c_str());
    aid.using_sandbox = true;
    vm.initialize();
    EXPECT_EQ(project + "/../virtualbox", vm.virtualbox_home_directory);
    // With the sandbox on, the value preset in VBOX_USER_HOME loses: initialize() replaces it with
    // its own path, unnormalised, still holding the `..`.
    EXPECT_STREQ((project + "/../virtualbox").c_str(), getenv("VBOX_USER_HOME"));
    struct stat st;
    // The test made only `projects` and `projects/p`, so a directory found here was created by
    // initialize(). The stat uses the resolved form of the same path.
    EXPECT_EQ(0, stat((projects + "/virtualbox").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Warnings may stand before the version, and blank lines or a carriage return after it. For
// "...\n7.2.6r172322\n\n" the empty last line is skipped and 7.2.6r172322 is taken.
TEST_F(VboxDetect, VersionIsTheLastNonEmptyLine) {
    struct CASE {
        std::string output;
        const char* version;
    } cases[] = {
        {vbox_sample("13-version-with-vboxdrv-warning-oracle-6.0.12.txt"), "6.0.12r133076"},
        {vbox_sample("15-version-with-dev-vboxdrv-warning-ubuntu-pkg-5.2.34.txt"),
         "5.2.34_Ubuntur133883"},
        {vbox_sample("02-version-6.1.26-ubuntu-pkg.txt"), "6.1.26_Ubuntur145957"},
        {"4.3.12r93733\r\n", "4.3.12r93733"},
        {"Warning: program compiled against libxml 212 using older 209\n7.2.6r172322\n\n",
         "7.2.6r172322"},
    };
    // One `vm` serves all cases, so each initialize() must replace the version left by the case
    // before.
    for (auto& c : cases) {
        runner.expect({"--version"}, c.output);
        vm.initialize();
        EXPECT_EQ(c.version, vm.virtualbox_version) << c.output;
    }
}

TEST_F(VboxDetect, FailedVersionQueryIsReturned) {
    // The run ends with status -1, but the caller gets 0x80080005, so the raw status is not what
    // initialize() hands on. The cast below is needed because this value exceeds the largest
    // positive int.
    runner.expect({"--version"}, vbox_sample("83-com-server-exec-failure-4.2.12-win.txt"), -1);
    int rc = 0;
    stderr_of([&] { rc = vm.initialize(); });
    EXPECT_EQ(static_cast<int>(0x80080005u), rc);
}

// "Newer" is strict and "at least" includes equality: for 4.3.12 against 4, 3, 12 the first is
// false and the second true. The major number decides first, so 5.0.0 outranks 4.3.12 despite its
// smaller later parts.
TEST_F(VboxDetect, VersionComparison) {
    vm.virtualbox_version = "4.3.12r93733";
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 0));
    EXPECT_FALSE(vm.is_virtualbox_version_newer(4, 3, 12));
    EXPECT_FALSE(vm.is_virtualbox_version_newer(5, 0, 0));
    EXPECT_TRUE(vm.is_virtualbox_version_at_least(4, 3, 12));
    EXPECT_TRUE(vm.is_virtualbox_version_at_least(4, 3, 0));
    EXPECT_FALSE(vm.is_virtualbox_version_at_least(4, 3, 13));
    vm.virtualbox_version = "6.1.26_Ubuntur145957";
    EXPECT_TRUE(vm.is_virtualbox_version_newer(6, 1, 25));
    // All three numbers are needed, so "7.2" counts as unreadable. Both questions then answer
    // false even against 0.0.0; a false "at least" therefore does not prove that an older release
    // is installed.
    for (const char* unreadable : {"", "garbage", "7.2", "VBoxManage: error"}) {
        vm.virtualbox_version = unreadable;
        EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0)) << unreadable;
        EXPECT_FALSE(vm.is_virtualbox_version_at_least(0, 0, 0)) << unreadable;
    }
}

TEST_F(VboxDetect, HostReadiness) {
    std::string hostinfo = vbox_sample("11-list-hostinfo-6.1-mac.txt");
    // Holds an online count but no plain processor count. That alone is not accepted as an answer
    // from the host, although the text is not empty.
    std::string no_count = "Host Information:\n\nProcessor online count: 4\nMemory size: 16384 MByte\n";
    struct CASE {
        std::string output;
        bool ready;
        const char* message;
        // A null pointer means that nothing at all may be written to standard error.
        const char* log;
    } cases[] = {
        {hostinfo, true, "untouched", nullptr},
        {vbox_sample("10-list-hostinfo-4.2-linux.txt"), true, "untouched", nullptr},
        {no_count, false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed.\n"},
        {"", false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"},
        {vbox_sample("13-version-with-vboxdrv-warning-oracle-6.0.12.txt") + hostinfo, false,
         "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: The vboxdrv kernel module is not loaded.\n"},
        {vbox_sample("15-version-with-dev-vboxdrv-warning-ubuntu-pkg-5.2.34.txt") + hostinfo, false,
         "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: The character device /dev/vboxdrv does not exist.\n"},
        {vbox_sample("17-vboxdrv-warning-oracle-4.x-character-device.txt") + hostinfo, false,
         "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
    };
    // A driver warning outweighs the complete host information that follows it. The three driver
    // cases share one message for the caller; only the log line tells them apart.
    for (auto& c : cases) {
        runner.expect({"list", "hostinfo"}, c.output);
        std::string message = "untouched";
        bool ready = false;
        std::string log = stderr_of([&] { ready = vm.is_system_ready(message); });
        EXPECT_EQ(c.ready, ready) << c.output;
        EXPECT_EQ(c.message, message) << c.output;
        if (c.log) {
            EXPECT_NE(std::string::npos, log.find(c.log)) << log;
        } else {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(VboxDetect, FailedHostQueryWithCompleteOutputIsNotReadyAndKeepsTheMessage) {
    runner.expect({"list", "hostinfo"},
                  vbox_sample("10-list-hostinfo-4.2-linux.txt") + "error (0x80004005)\n", -1);
    std::string message = "untouched";
    // Starts as true so that the false expected below must come from the call. The status of the
    // run counts here, even though the host information itself is complete.
    bool ready = true;
    stderr_of([&] { ready = vm.is_system_ready(message); });
    EXPECT_FALSE(ready);
    EXPECT_EQ("untouched", message);
}

TEST_F(VboxDetect, ExtensionPackAcrossReleases) {
    std::string oracle_6 = vbox_sample("20-list-extpacks-installed-6.0.4.txt");
    std::string vnc = vbox_sample("21-list-extpacks-vnc-only-6.1.8.txt");
    std::string oracle_726 = vbox_sample("23-list-extpacks-installed-7.2.6-no-vrde.txt");
    std::string oracle_71 = oracle_726;
    // 12 is the length of "VRDE Module:", so the label is replaced and the rest of its line stays
    // behind the inserted name. The label must be in the sample: replace() throws if find()
    // returns npos.
    oracle_71.replace(oracle_71.find("VRDE Module:"), 12, "VRDE Module:    VBoxVRDP");
    struct CASE {
        const char* version;
        std::string output;
        bool installed;
    } cases[] = {
        {"6.0.4r128413", oracle_6, true},
        {"6.1.8r137981", vnc, false},
        {"7.1.8r168469", oracle_71, true},       // the 7.1 name
        {"7.2.6r172322", oracle_726, true},      // no VRDE module needed from 7.2.6
        {"7.2.5r170000", oracle_726, false},     // before 7.2.6 it is
        {"7.2.6r172322", "Extension Packs: 0\n", false},
        {"7.2.6r172322", vbox_sample("40-showvminfo-unknown-vm-5.2-linux.txt"), false},
    };
    // The same listing gives true for 7.2.6 and false for 7.2.5, so the version must be set before
    // each query. Seven cases make seven runs, which the count below relies on.
    for (auto& c : cases) {
        vm.virtualbox_version = c.version;
        runner.expect({"list", "extpacks"}, c.output);
        EXPECT_EQ(c.installed, vm.is_extpack_installed()) << c.version << "\n" << c.output;
    }
    // Traced, not retried.
    EXPECT_EQ(7u, runner.calls.size());
    EXPECT_NE(std::string::npos, read_text("vbox_replay.txt").find("VBoxManage -q list extpacks\n"));
}

TEST_F(VboxDetect, SlotDirectoryIsTheWorkingDirectory) {
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    // Compared with `slot_dir`, the path as getcwd reports it, because the path of the temporary
    // directory may contain a symbolic link.
    EXPECT_EQ(slot_dir, dir);
    EXPECT_EQ(ERR_EXEC, vm.launch_vboxsvc());
}

TEST_F(VboxDetect, LongSlotPathIsNotCut) {
    std::string deep = slot_dir;
    // Each round adds 40 characters, so the path ends between 1500 and 1539 long. Many levels are
    // used because a single name is limited to 255 bytes on common file systems, and mkdir creates
    // one level at a time.
    while (deep.size() < 1500) {
        deep += "/a-rather-long-directory-name-for-a-slot";
        ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
    }
    ASSERT_EQ(0, chdir(deep.c_str()));
    std::string dir;
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(deep, dir);
}
