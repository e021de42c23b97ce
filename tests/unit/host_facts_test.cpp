// The host's facts from fixture trees standing in for /proc, and the real free-space figure.
#include "host_facts.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Gives each test an empty proc directory under a temporary root, which is passed to the functions
// in place of the real root.
class HostFacts : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, mkdir(root.file("proc").c_str(), 0755)); }
    // Replaces the file's text, so one test can go through several contents.
    void write(const char* name, const std::string& text) {
        write_text(root.file("proc") + "/" + name, text);
    }
    TEMP_DIR root;
};

}  // namespace

TEST_F(HostFacts, VirtualisationFlagIsAWholeWordOfAFlagsLine) {
    struct CASE {
        const char* cpuinfo;
        const char* flag;
    };
    const CASE cases[] = {
        {"processor\t: 0\nflags\t\t: fpu vmx sse\n", "vmx"},
        {"processor\t: 0\nflags\t\t: fpu svm\nprocessor\t: 1\nflags\t\t: fpu svm\n", "svm"},
        {"flags\t\t: fpu vmxnet sse svmx\n", ""},         // parts of other words do not count
        {"model name\t: vmx svm\nflags\t\t: fpu\n", ""},  // only the flags line counts
        {"vmx flags\t: vmx\n", ""},
        {"", ""},
    };
    for (const CASE& c : cases) {
        write("cpuinfo", c.cpuinfo);
        // The old value must be overwritten even when no flag is found. The result true only says
        // that the file could be read.
        std::string flag = "stale";
        EXPECT_TRUE(cpu_virtualization_flag(root.path(), flag)) << c.cpuinfo;
        EXPECT_EQ(c.flag, flag) << c.cpuinfo;
    }
}

TEST_F(HostFacts, OtherHypervisorsAreTheKvmProcessorModules) {
    // Only kvm_amd and kvm_intel count, in the file's order. Plain kvm and the longer name
    // kvm_intel_extra must not match.
    write("modules",
          "vboxdrv 520192 2 - Live 0x0\nkvm_amd 155648 0 - Live 0x0\n"
          "kvm 1404928 1 kvm_amd, Live 0x0\nkvm_intel_extra 1 0 - Live 0x0\n"
          "kvm_intel 487424 0 - Live 0x0\n");
    std::vector<std::string> modules;
    EXPECT_TRUE(other_hypervisor_modules(root.path(), modules));
    EXPECT_EQ((std::vector<std::string>{"kvm_amd", "kvm_intel"}), modules);
    // The vector still holds two names, so this also shows that it is emptied first.
    write("modules", "vboxdrv 520192 2 - Live 0x0\n");
    EXPECT_TRUE(other_hypervisor_modules(root.path(), modules));
    EXPECT_TRUE(modules.empty());
}

TEST_F(HostFacts, AvailableMemoryPrefersMemAvailable) {
    double mb = 0;
    // 2048000 kB / 1024 = 2000 MB; taking MemFree would give 1.
    write("meminfo", "MemTotal: 4096000 kB\nMemFree: 1024 kB\nMemAvailable: 2048000 kB\n");
    EXPECT_TRUE(available_memory_mb(root.path(), mb));
    EXPECT_EQ(2000, mb);
    // Falls back to MemFree: 102400 / 1024 = 100.
    write("meminfo", "MemTotal: 4096000 kB\nMemFree: 102400 kB\n");  // older kernels
    EXPECT_TRUE(available_memory_mb(root.path(), mb));
    EXPECT_EQ(100, mb);
    // MemAvailableX is another key and MemFree has no number, so no figure is left and the call
    // fails.
    write("meminfo", "MemTotal: 4096000 kB\nMemAvailableX: 1 kB\nMemFree: kB\n");
    EXPECT_FALSE(available_memory_mb(root.path(), mb));
}

TEST_F(HostFacts, MissingFilesAreReportedAsUnreadable) {
    std::string flag;
    std::vector<std::string> modules;
    double mb = 0;
    EXPECT_FALSE(cpu_virtualization_flag(root.path(), flag));
    EXPECT_FALSE(other_hypervisor_modules(root.path(), modules));
    EXPECT_FALSE(available_memory_mb(root.path(), mb));
}

TEST_F(HostFacts, FileReadsAreBounded) {
    // 100 bytes over the limit: the text is cut at the limit and the read still succeeds.
    write("cpuinfo", std::string(HOST_FACT_FILE_MAX + 100, 'x'));
    std::string text;
    EXPECT_TRUE(read_host_file(root.path(), "/proc/cpuinfo", text));
    EXPECT_EQ(static_cast<size_t>(HOST_FACT_FILE_MAX), text.size());
}

TEST(HostFactsFreeSpace, RealFileSystemAnswersAndAMissingDirectoryIsAnError) {
    TEMP_DIR dir;
    uint64_t available = 0;
    EXPECT_EQ(0, statvfs_free_space(dir.path(), available));
    EXPECT_GT(available, 0u);
    // The result is the errno value itself.
    EXPECT_EQ(ENOENT, statvfs_free_space(dir.file("nowhere"), available));
}

TEST(HostFactsReal, TheRunningKernelsFilesRead) {
    // An empty root makes the paths lead to the real /proc. Where cpuinfo can't be read the test
    // is skipped, not failed.
    std::string flag;
    if (!cpu_virtualization_flag("", flag)) GTEST_SKIP() << "no /proc/cpuinfo here";
    double mb = 0;
    EXPECT_TRUE(available_memory_mb("", mb));
    EXPECT_GT(mb, 0);
}
