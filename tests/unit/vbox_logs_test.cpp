// VirtualBox's logs: slot copies and their fallback, tails, guest-log echo, failure markers and
// the dumps.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "error_numbers.h"
#include "vbox_fixture.h"

// Drives the VM controller's log handling against real files in a temporary slot, with no
// VirtualBox running. A test writes a source log into the VM folder, asks the controller for its
// text, and compares three things: the text returned, the slot copy, and the warnings or echoes on
// standard error. Tests of the guest-log echo and the failure markers mostly skip the files and
// fill the controller's log text directly, since those methods work on that text. State carries
// over between calls within a test (what was copied, the last echoed stamp, which warnings were
// given), so the order of steps inside a test matters.
class VboxLogs : public VBOX_TEST {
protected:
    // The length counts the newline, so line_of(100, 'a') is 99 letters and a newline. It must be
    // at least 1: with 0 the subtraction wraps to a huge size.
    std::string line_of(size_t length, char c) { return std::string(length - 1, c) + "\n"; }
};

TEST_F(VboxLogs, VmLogIsCopiedIntoTheSlotAndTheCopyServesWhenTheSourceIsGone) {
    write_vm_log("00:00:00.1 first run\n");
    std::string text;
    std::string log = stderr_of([&] { EXPECT_EQ(0, vm.get_vm_log(text, true)); });
    EXPECT_EQ("00:00:00.1 first run\n", text);
    EXPECT_EQ(text, read_text(slot.file("VBox.log")));
    EXPECT_EQ("", log);

    // Removing the whole VM folder leaves the slot copy as the only source. The call still
    // succeeds, but warns that the text is stale.
    remove_tree(slot.file(name));
    log = stderr_of([&] { EXPECT_EQ(0, vm.get_vm_log(text, true)); });
    EXPECT_EQ("00:00:00.1 first run\n", text);
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox VM Log used.\n"));

    // With the copy gone too, the call must also empty the caller's string, which still holds the
    // text of the previous call.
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
    // Mode "r+" overwrites in place without truncating, and the new text has the same length, so
    // the inode and the size stay as they were.
    FILE* f = fopen(copy.c_str(), "r+");
    ASSERT_NE(nullptr, f);
    fputs("00:00:00.1 LINE ONE\n", f);
    fclose(f);
    // Writing moved the modification time, so the times are put back last. The inode's change time
    // cannot be put back, so this also requires that a new change time on the copy does not cause
    // another copy.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, copy.c_str(), times, 0));
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 LINE ONE\n", text);

    // The expected text has "line one" in lower case again, so here the altered copy must be
    // replaced and not just extended by the second line.
    write_vm_log("00:00:00.1 line one\n00:00:00.2 line two\n");
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 line one\n00:00:00.2 line two\n", text);

    // A copy changed or removed behind our back is made again.
    remove_tree(copy);
    stderr_of([&] { vm.get_vm_log(text, false); });
    EXPECT_EQ("00:00:00.1 line one\n00:00:00.2 line two\n", text);
}

namespace {

// Keeps the inode and the old bytes, as a log still being written does. ASSERT_NE returns from
// this helper only; the calling test goes on after a failure.
void append_to_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "a");
    ASSERT_NE(nullptr, f);
    fputs(text.c_str(), f);
    fclose(f);
}

// Changes one byte of a file in place and gives it back its size and times, so that only a
// copy that reads or writes it again can notice.
void flip_first_byte_quietly(const std::string& path) {
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    // Opened without O_TRUNC, so the one-byte write at offset 0 leaves the size alone.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "#", 1, 0));
    close(fd);
    // Has to follow the write, which would otherwise leave a new modification time behind.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

std::string log_lines(int from, int to) {
    std::string s;
    char line[64];
    for (int i = from; i < to; i++) {
        snprintf(line, sizeof(line), "00:00:%02d.%06d VM log line %d\n", i / 1000 % 60, i, i);
        s += line;
    }
    return s;
}

}  // namespace

// A log that only grows gets just its new bytes appended to the copy: a byte of the copy that
// an append does not touch stays as it was, and everything else equals the source.
TEST_F(VboxLogs, GrowingLogIsAppendedToTheCopyByItsNewBytesOnly) {
    std::string source = slot.file(name + "/Logs/VBox.log");
    std::string copy = slot.file("VBox.log");
    // These 400 lines come to 12690 bytes. That is more than the 8192-byte tail, so the byte
    // flipped below lies outside every tail compared in the loop, and the substr there cannot
    // start before the text.
    std::string written = log_lines(0, 400);
    write_vm_log(written);
    std::string text;
    vm.get_vm_log(text, true);
    ASSERT_EQ(written, read_text(copy));
    flip_first_byte_quietly(copy);
    for (int step = 1; step <= 20; step++) {
        // Each step adds a different amount, from 7 lines in the first to 140 in the last, so the
        // cut at 8192 bytes falls at different places within a line.
        std::string more = log_lines(1000 * step, 1000 * step + 7 * step);
        append_to_file(source, more);
        written += more;
        vm.get_vm_log(text, true);
        std::string expected_tail = written.substr(written.size() - 8192);
        // Drops everything through the first newline, even when the cut happens to fall exactly on
        // a line start.
        expected_tail.erase(0, expected_tail.find('\n') + 1);
        EXPECT_EQ(expected_tail, text) << step;
    }
    EXPECT_EQ("#" + written.substr(1), read_text(copy));
    std::string whole;
    // The full text also carries the "#", which shows that it is read from the slot copy and not
    // from the source.
    vm.get_vm_log(whole, false);
    EXPECT_EQ("#" + written.substr(1), whole);
}

// New, shrunk, rotated or rewritten logs are copied whole, so the copy always ends up with the
// source's bytes.
TEST_F(VboxLogs, RotatedShrunkOrRewrittenLogIsCopiedWhole) {
    std::string source = slot.file(name + "/Logs/VBox.log");
    std::string copy = slot.file("VBox.log");
    struct CASE {
        const char* what;
        std::function<std::string()> change;  // returns the source's new text
    } cases[] = {
        {"rotated to a new, longer file",
         [&] {
             // The rename moves the old inode away, so the log's name then belongs to a different
             // file.
             rename(source.c_str(), (source + ".1").c_str());
             std::string t = log_lines(500, 800);
             write_text(source, t);
             return t;
         }},
        {"rotated to a new, shorter file",
         [&] {
             rename(source.c_str(), (source + ".1").c_str());
             std::string t = log_lines(900, 905);
             write_text(source, t);
             return t;
         }},
        {"truncated in place and begun again",
         [&] {
             std::string t = log_lines(1000, 1003);
             write_text(source, t);
             return t;
         }},
        {"grown, its copy replaced by another file",
         [&] {
             // The rename puts a new inode under the copy's name. Appending through a descriptor
             // still open on the old copy would write to a file that no longer has a name.
             write_text(copy + ".new", "another file\n");
             rename((copy + ".new").c_str(), copy.c_str());
             append_to_file(source, log_lines(3000, 3010));
             return read_text(source);
         }},
        {"rewritten in place, longer, with other bytes before the old end",
         [&] {
             std::string t = read_text(source);
             t[t.size() - 2] = '!';
             t += log_lines(2000, 2050);
             write_text(source, t);
             return t;
         }},
    };
    for (auto& c : cases) {
        // Starts each case from the same text, since the cases share one slot and leave their
        // changes behind.
        write_vm_log(log_lines(0, 400));
        std::string text;
        vm.get_vm_log(text, true);
        // One append first: the files it kept open must not be the ones written to next.
        append_to_file(source, log_lines(400, 410));
        vm.get_vm_log(text, true);
        // Marks the copy: an append would leave the "#" in place, so the comparison with the
        // source below passes only after a whole copy.
        flip_first_byte_quietly(copy);
        std::string now = c.change();
        vm.get_vm_log(text, true);
        EXPECT_EQ(now, read_text(copy)) << c.what;
        // Applies the tail rules to whatever the case produced: 300 lines (9600 bytes) are cut and
        // lose their first line, while 5 lines (160 bytes) stay whole.
        std::string tail = now.size() > 8192 ? now.substr(now.size() - 8192) : now;
        if (tail.size() > 7999) tail.erase(0, tail.find('\n') + 1);
        EXPECT_EQ(tail, text) << c.what;
    }
}

// When neither the log nor its copy changed, the tail is given from memory: the copy is not
// read again (a quiet change to it goes unseen), and a poll does not scan it for guest lines.
TEST_F(VboxLogs, UnchangedLogIsNeitherReadNorScannedAgain) {
    write_vm_log("00:00:01.000001 Guest Log: hello\n");
    runner.default_output = "VMState=\"running\"\n";
    std::string first = stderr_of([&] { vm.poll(false); });
    EXPECT_NE(std::string::npos, first.find(" Guest Log: hello\n"));
    // Forgetting what was echoed would echo the line again, were the tail scanned.
    vm.last_guest_log_hours = vm.last_guest_log_minutes = vm.last_guest_log_seconds = 0;
    vm.last_guest_log_fraction = 0;
    EXPECT_EQ("", stderr_of([&] { vm.poll(false); }));
    flip_first_byte_quietly(slot.file("VBox.log"));
    EXPECT_EQ("", stderr_of([&] { vm.poll(false); }));
    // The first byte is still "0" although the copy now begins with "#", so the text came from
    // memory.
    EXPECT_EQ("00:00:01.000001 Guest Log: hello\n", vm.vm_log);
    // A grown log is scanned again, from its new tail.
    append_to_file(slot.file(name + "/Logs/VBox.log"), "00:00:02.000001 Guest Log: again\n");
    std::string third = stderr_of([&] { vm.poll(false); });
    EXPECT_NE(std::string::npos, third.find(" Guest Log: again\n"));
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
    // With the home folder and the copy both gone, a single call gives both warnings: first on
    // turning to the copy, then on not finding it.
    std::string log = stderr_of([&] { EXPECT_EQ(ERR_NOT_FOUND, vm.get_system_log(text, true)); });
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox System Log used.\n"));
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox System Log Not Found.\n"));

    // The trace log is read straight from the current directory. Its absence returns an error but
    // gives no warning.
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
    // In the third case the last 8192 bytes are 191 "x", a newline and the 8000-byte "y" line, so
    // dropping through the first newline leaves exactly the "y" line. In the last case there is no
    // newline to cut at, so nothing is kept.
    for (auto& c : cases) {
        write_vm_log(c.file);
        std::string text;
        vm.get_vm_log(text, true);
        EXPECT_EQ(c.tail.size(), text.size()) << c.what;
        EXPECT_EQ(c.tail, text) << c.what;
        // Without the tail flag the same file comes back whole, whatever its length.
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

    // Traced from a last stamp of 5 s and fraction 100: the equal stamp is skipped, 200 is echoed
    // and becomes the last stamp, the unstamped line is skipped, and 150 is now too old. The final
    // line has no newline yet, so it is held back and does not move the last stamp.
    vm.vm_log =
        "00:00:05.000100 VMMDev: Guest Log: same stamp\n"
        "00:00:05.000200 VMMDev: Guest Log: later fraction\n"
        "junk Guest Log: no stamp\n"
        "00:00:05.000150 VMMDev: Guest Log: earlier\n"
        "00:00:06.000000 VMMDev: Guest Log: still being written";
    // The sample above left its own last stamp in these members, so all four are set before the
    // second part.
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

// Stamps are read as "%d:%d:%d.%d" reads them, whatever form they take, and each line is
// echoed once, from its first marker on.
TEST_F(VboxLogs, GuestLogStampsInEveryForm) {
    // "%d" skips leading blanks and accepts a plus sign, so those lines count, while ".x" fails
    // the fourth number. The 9-second line has no marker and must not advance the last stamp, or
    // the signed line at 7 seconds would be dropped as old.
    vm.vm_log =
        "00:00:07.000001 VMMDev: Guest Log: plain\n"
        " 00:00:07.000002 Guest Log: after a blank\n"
        "00:00: 07.000003 Guest Log: blank inside\n"
        "00:00:07.000004 Guest Log: twice Guest Log: on one line\n"
        "00:00:07.x Guest Log: no fraction\n"
        "00:00:09.000000 no marker, so no stamp taken\n"
        "+00:00:07.000005 Guest Log: signed\n";
    std::string log = stderr_of([&] { vm.dump_vmguestlog_entries(); });
    std::vector<std::string> echoed;
    // Takes the text after each "): " up to the end of its line; the 3 is the length of that
    // separator.
    for (size_t at = log.find("): "); at != std::string::npos; at = log.find("): ", at + 1)) {
        echoed.push_back(log.substr(at + 3, log.find('\n', at) - at - 3));
    }
    EXPECT_EQ((std::vector<std::string>{"Guest Log: plain", "Guest Log: after a blank",
                                        "Guest Log: blank inside",
                                        "Guest Log: twice Guest Log: on one line",
                                        "Guest Log: signed"}),
              echoed);
    EXPECT_EQ(7, vm.last_guest_log_seconds);
    EXPECT_EQ(5, vm.last_guest_log_fraction);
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
        // An empty name matches none of the five comparisons, so for those rows every predicate
        // must be false.
        std::string p = c.predicate;
        EXPECT_EQ(p == "guest_oom", vm.is_logged_failure_guest_job_out_of_memory()) << c.log;
        EXPECT_EQ(p == "host_oom", vm.is_logged_failure_host_out_of_memory()) << c.log;
        EXPECT_EQ(p == "not_supported", vm.is_logged_failure_vm_extensions_not_supported()) << c.log;
        EXPECT_EQ(p == "in_use", vm.is_logged_failure_vm_extensions_in_use()) << c.log;
        EXPECT_EQ(p == "disabled", vm.is_logged_failure_vm_extensions_disabled()) << c.log;
    }
    // The code does not fit a signed int, so the cast gives the negative value with the same bits.
    EXPECT_TRUE(vm.is_virtualbox_error_recoverable(static_cast<int>(0x80BB0007u)));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(static_cast<int>(0x80BB0001u)));
    EXPECT_FALSE(vm.is_virtualbox_error_recoverable(0));
}

TEST_F(VboxLogs, MarkerScrolledOutOfTheTailIsNoLongerSeen) {
    // The marker line is followed by 9001 bytes, so the last 8192 hold only "x" and the final
    // newline. Dropping through that newline leaves an empty tail.
    write_vm_log("00:00:00.1 VERR_NO_MEMORY\n" + std::string(9000, 'x') + "\n");
    stderr_of([&] { vm.get_vm_log(vm.vm_log, true); });
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    // Both texts are 9027 bytes long, so the size alone cannot reveal that the log changed.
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
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its copied output buffers.
    if (child == 0) _exit(2);
    vm.vm_pid = child;
    std::string out;
    // The child may not have ended at the first try. The dump prints nothing until there is an
    // exit status, so it is repeated for up to 5 seconds.
    ASSERT_TRUE(wait_until([&] {
        out = stderr_of([&] { vm.dump_hypervisor_logs(false); });
        return !out.empty();
    }, 5));
    // This is the raw wait status, which holds the exit code in its second byte: 2 * 256 = 512.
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
    // Neither the log nor a copy exists yet, so all 30 polls fail, yet each of the two warnings
    // appears once.
    std::string log = lines(30);
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log used.\n")) << log;
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log Not Found.\n")) << log;
    write_vm_log("00:00:00.1 back\n");
    EXPECT_EQ("", lines(3));
    remove_tree(slot.file(name));
    // The copy made while the log was back now serves, so only the "used" warning returns.
    log = lines(5);
    EXPECT_EQ(1, count(log, " WARNING: Stale VirtualBox VM Log used.\n")) << log;
    EXPECT_EQ(0, count(log, "Not Found")) << log;
}

// After havrel deleted the VM with its folder, the slot copy is the VM's last log: reading it
// for the ending's dump is no stale use. A VM log that appears again ends that; one that goes
// missing after it is reported as before.
TEST_F(VboxLogs, FolderHavrelDeletedGivesNoStaleWarning) {
    write_vm_log("00:00:00.1 Process ID: 777\n00:00:05.0 last line\n");
    std::string text;
    EXPECT_EQ("", stderr_of([&] { vm.get_vm_log(text, true); }));
    // Stands in for VirtualBox deleting the folder: the files vanish while the scripted command
    // runs, so the controller finds them gone right after its own request.
    runner.expect({"unregistervm", name, "--delete"}).effect = [this] { remove_tree(slot.file(name)); };
    std::string log = stderr_of([&] {
        vm.deregister_vm(true);
        vm.get_vm_log(text, true);
        vm.dump_hypervisor_logs(true);
    });
    EXPECT_EQ(std::string::npos, log.find("Stale VirtualBox VM Log")) << log;
    EXPECT_NE(std::string::npos, log.find("last line")) << log;

    write_vm_log("00:00:00.1 a new VM\n");
    EXPECT_EQ("", stderr_of([&] { vm.get_vm_log(text, true); }));
    // This time the folder goes without a deregistration, after a new log was seen, so the warning
    // is due again.
    remove_tree(slot.file(name));
    log = stderr_of([&] { vm.get_vm_log(text, true); });
    EXPECT_NE(std::string::npos, log.find(" WARNING: Stale VirtualBox VM Log used.\n")) << log;
}
