// VirtualBox's logs: slot copies and their fallback, tails, guest-log echo, failure markers and
// the dumps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

class VboxLogs : public VBOX_TEST {
protected:
    std::string line_of(size_t length, char c) { return std::string(length - 1, c) + "\n"; }
};

TEST_F(VboxLogs, VmLogIsCopiedIntoTheSlotAndTheCopyServesWhenTheSourceIsGone) {
    write_vm_log("00:00:00.1 first run\n");
    std::string text;
    std::string log = stderr_of([&] { EXPECT_EQ(0, vm.get_vm_log(text, true)); });
    EXPECT_EQ("00:00:00.1 first run\n", text);
    EXPECT_EQ(text, read_text(slot.file("VBox.log")));
    EXPECT_EQ("", log);

    remove_tree(slot.file(name));
    log = stderr_of([&] { EXPECT_EQ(0, vm.get_vm_log(text, true)); });
    EXPECT_EQ("00:00:00.1 first run\n", text);
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox VM Log used.\n"));

    remove_tree(slot.file("VBox.log"));
    log = stderr_of([&] { EXPECT_EQ(ERR_NOT_FOUND, vm.get_vm_log(text, true)); });
    EXPECT_EQ("", text);
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox VM Log Not Found.\n"));
}

TEST_F(VboxLogs, UnchangedVmLogIsNotCopiedAgainButAGrownOneIs) {
    write_vm_log("00:00:00.1 line one\n");
    std::string text;
    stderr_of([&] { vm.get_vm_log(text, false); });
    // Same bytes count, same inode, same times: only a skipped copy leaves this text in place.
    std::string copy = slot.file("VBox.log");
    struct stat before;
    ASSERT_EQ(0, stat(copy.c_str(), &before));
    FILE* f = fopen(copy.c_str(), "r+");
    ASSERT_NE(nullptr, f);
    fputs("00:00:00.1 LINE ONE\n", f);
    fclose(f);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, copy.c_str(), times, 0));
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 LINE ONE\n", text);

    write_vm_log("00:00:00.1 line one\n00:00:00.2 line two\n");
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 line one\n00:00:00.2 line two\n", text);

    // A copy changed or removed behind our back is made again.
    remove_tree(copy);
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 line one\n00:00:00.2 line two\n", text);
}

TEST_F(VboxLogs, SystemAndTraceLogs) {
    vm.virtualbox_home_directory = slot.file("home");
    mkdir(vm.virtualbox_home_directory.c_str(), 0755);
    write_text(vm.virtualbox_home_directory + "/VBoxSVC.log", "svc line\n");
    std::string text;
    EXPECT_EQ(0, vm.get_system_log(text, true));
    EXPECT_EQ("svc line\n", text);
    EXPECT_EQ("svc line\n", read_text(slot.file("VBoxSVC.log")));
    remove_tree(vm.virtualbox_home_directory);
    remove_tree(slot.file("VBoxSVC.log"));
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_NOT_FOUND, vm.get_system_log(text, true)); });
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox System Log used.\n"));
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox System Log Not Found.\n"));

    log = stderr_of([&] { EXPECT_EQ(ERR_NOT_FOUND, vm.get_trace_log(text, true)); });
    EXPECT_EQ("", log);
    write_text("vbox_trace.txt", "trace\n");
    EXPECT_EQ(0, vm.get_trace_log(text, false));
    EXPECT_EQ("trace\n", text);
}

TEST_F(VboxLogs, TailRules) {
    struct CASE {
        const char* what;
        std::string file;
        std::string tail;
    } cases[] = {
        {"7999 bytes stay whole", line_of(100, 'a') + std::string(7898, 'b') + "\n",
         line_of(100, 'a') + std::string(7898, 'b') + "\n"},
        {"8000 bytes lose their first line", line_of(100, 'a') + std::string(7899, 'b') + "\n",
         std::string(7899, 'b') + "\n"},
        {"a long file is cut to its last 8192 bytes, from a line start",
         std::string(20000, 'x') + "\n" + line_of(8000, 'y'), line_of(8000, 'y')},
        {"more than 7999 bytes without a newline become empty", std::string(9000, 'z'), ""},
    };
    for (auto& c : cases) {
        write_vm_log(c.file);
        std::string text;
        vm.get_vm_log(text, true);
        EXPECT_EQ(c.tail.size(), text.size()) << c.what;
        EXPECT_EQ(c.tail, text) << c.what;
        vm.get_vm_log(text, false);
        EXPECT_EQ(c.file, text) << c.what;
    }
}

TEST_F(VboxLogs, GuestLogEcho) {
    vm.vm_log = vbox_sample("97-vboxlog-poweron-and-bios-guest-log-5.2.16-windows.txt");
    std::string first = stderr_of([&] { vm.dump_vmguestlog_entries(); });
    size_t lines = 0;
    for (size_t at = first.find("Guest Log:"); at != std::string::npos; at = first.find("Guest Log:", at + 1)) ++lines;
    EXPECT_GT(lines, 0u);
    EXPECT_EQ(std::string::npos, first.find("Changing the VM state"));
    // Nothing new: nothing echoed again.
    EXPECT_EQ("", stderr_of([&] { vm.dump_vmguestlog_entries(); }));

    vm.vm_log =
        "00:00:05.000100 VMMDev: Guest Log: same stamp\n"
        "00:00:05.000200 VMMDev: Guest Log: later fraction\n"
        "junk Guest Log: no stamp\n"
        "00:00:05.000150 VMMDev: Guest Log: earlier\n"
        "00:00:06.000000 VMMDev: Guest Log: still being written";
    vm.last_guest_log_hours = 0;
    vm.last_guest_log_minutes = 0;
    vm.last_guest_log_seconds = 5;
    vm.last_guest_log_fraction = 100;
    std::string log = stderr_of([&] { vm.dump_vmguestlog_entries(); });
    EXPECT_EQ(std::string::npos, log.find("same stamp"));
    EXPECT_NE(std::string::npos, log.find("): Guest Log: later fraction\n"));
    EXPECT_EQ(std::string::npos, log.find("no stamp"));
    EXPECT_EQ(std::string::npos, log.find("earlier"));
    EXPECT_EQ(std::string::npos, log.find("still being written"));
    EXPECT_EQ(200, vm.last_guest_log_fraction);
}

TEST_F(VboxLogs, GuestLinesOfOldReleasesAndBios) {
    vm.vm_log = vbox_sample("98-vboxlog-guru-meditation-triple-fault-4.3.txt");
    std::string log = stderr_of([&] { vm.dump_vmguestlog_entries(); });
    EXPECT_NE(std::string::npos, log.find(" Guest Log: "));
}

TEST_F(VboxLogs, FailurePredicates) {
    struct CASE {
        std::string log;
        const char* predicate;  // the one that must hold; the others must not
    } cases[] = {
        {"Guest Log: EXIT_OUT_OF_MEMORY\n", "guest_oom"},
        {"Power up failed (vrc=VERR_EM_NO_MEMORY)\n", "host_oom"},
        {"rc=VERR_NO_MEMORY\n", "host_oom"},
        {"VERR_VMX_NO_VMX\n", "not_supported"},
        {"VERR_SVM_NO_SVM\n", "not_supported"},
        {"VERR_VMX_IN_VMX_ROOT_MODE\n", "in_use"},
        {"VERR_SVM_IN_USE\n", "in_use"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED\n", "disabled"},
        {"VERR_SVM_DISABLED\n", "disabled"},
        {"VERR_VMX_MSR_VMXON_DISABLED\n", "disabled"},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED\n", "disabled"},
        {vbox_sample("93-vboxlog-power-up-failed-line.txt"), "disabled"},
        {"Power up failed (vrc=VERR_VMX_MSR_VMX_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))\n", "disabled"},
        {vbox_sample("71-startvm-no-low-memory-with-libxml-warning.txt"), ""},
        {vbox_sample("90-vboxlog-header-7.2.4-linux.txt"), ""},
    };
    for (auto& c : cases) {
        vm.vm_log = c.log;
        std::string p = c.predicate;
        EXPECT_EQ(p == "guest_oom", vm.is_logged_failure_guest_job_out_of_memory()) << c.log;
        EXPECT_EQ(p == "host_oom", vm.is_logged_failure_host_out_of_memory()) << c.log;
        EXPECT_EQ(p == "not_supported", vm.is_logged_failure_vm_extensions_not_supported()) << c.log;
        EXPECT_EQ(p == "in_use", vm.is_logged_failure_vm_extensions_in_use()) << c.log;
        EXPECT_EQ(p == "disabled", vm.is_logged_failure_vm_extensions_disabled()) << c.log;
    }
    EXPECT_TRUE(vm.is_virtualbox_error_recoverable(static_cast<int>(0x80BB0007u)));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(static_cast<int>(0x80BB0001u)));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(0));
}

TEST_F(VboxLogs, MarkerScrolledOutOfTheTailIsNoLongerSeen) {
    write_vm_log("00:00:00.1 VERR_NO_MEMORY\n" + std::string(9000, 'x') + "\n");
    stderr_of([&] { vm.get_vm_log(vm.vm_log, true); });
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    write_vm_log(std::string(9000, 'x') + "\n00:00:00.1 VERR_NO_MEMORY\n");
    vm.get_vm_log(vm.vm_log, true);
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
}

TEST_F(VboxLogs, DumpPrintsTheThreeTailsAndAnExitStatus) {
    vm.virtualbox_home_directory = slot.file("home");
    mkdir(vm.virtualbox_home_directory.c_str(), 0755);
    write_text(vm.virtualbox_home_directory + "/VBoxSVC.log", "SVC\n");
    write_vm_log("VMLOG\n");
    write_text("vbox_trace.txt", "TRACE\n");
    EXPECT_EQ("\n    Hypervisor System Log:\n\nSVC\n\n    VM Execution Log:\n\nVMLOG\n\n    VM Trace Log:\n\nTRACE\n",
              stderr_of([&] { vm.dump_hypervisor_logs(true); }));
    EXPECT_EQ("", stderr_of([&] { vm.dump_hypervisor_logs(false); }));

    pid_t child = fork();
    if (child == 0) _exit(2);
    vm.vm_pid = child;
    std::string out;
    ASSERT_TRUE(wait_until([&] {
        out = stderr_of([&] { vm.dump_hypervisor_logs(false); });
        return !out.empty();
    }, 5));
    EXPECT_EQ("\n    VM Exit Code: 512 (0x200)\n\n", out);
    vm.dump_hypervisor_status_reports();
}

// The loop reads the VM log every second: a missing log is reported once while it stays
// missing, and again after it came back and went once more.
TEST_F(VboxLogs, StaleLogWarningsAreWrittenOncePerEpisode) {
    std::string text;
    auto lines = [&](int polls) {
        return stderr_of([&] {
            for (int i = 0; i < polls; i++) vm.get_vm_log(text, true);
        });
    };
    auto count = [](const std::string& log, const std::string& line) {
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
        return n;
    };
    std::string log = lines(30);
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log used.\n")) << log;
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log Not Found.\n")) << log;
    write_vm_log("00:00:00.1 back\n");
    EXPECT_EQ("", lines(3));
    remove_tree(slot.file(name));
    log = lines(5);
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log used.\n")) << log;
    EXPECT_EQ(0, count(log, "Not Found")) << log;
}
