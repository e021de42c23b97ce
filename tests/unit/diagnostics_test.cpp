/*
 * Runs the diagnostics module inside a scratch slot directory and compares what lands in its log
 * files, and on the inherited standard error, with exact expected text. The module keeps
 * process-wide state and takes over file descriptors, so the fixture's slot member gives each
 * fixture test a fresh start, and a test that needs a second initialisation resets the module
 * first. Client facts come from an init_data.xml written before zelto_init_diagnostics runs, since
 * that call reads it. Checks that redirect standard output or raise SIGPIPE run in a child
 * process, started by a mode name registered beside its function, and the parent then reads the
 * files the child left.
 */
#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "runtime_slot.h"
#include "test_support.h"

namespace {

// A slot for diagnostics: RUNTIME_SLOT restores standard error and resets the module.
class Diagnostics : public testing::Test {
protected:
    RUNTIME_SLOT slot{false};
};

TEST_F(Diagnostics, DefaultsCreateStderrTxtAndALaterRunAppends) {
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    EXPECT_EQ(1, diagnostics_is_initialized());
    EXPECT_STREQ("stderr.txt", diagnostics_get_stderr_log());
    // Unbuffered: the text is in the file at once.
    fprintf(stderr, "first run\n");
    EXPECT_EQ("first run\n", slot.stderr_text());
    diagnostics_reset_for_test();
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    fprintf(stderr, "second run\n");
    EXPECT_EQ("first run\nsecond run\n", slot.stderr_text());
    // The count starts from the bytes found when the log was opened: "first run\n" is 10. Text
    // sent straight through fprintf is not added, so the 11 bytes of the second run are absent
    // here although they are in the file.
    EXPECT_EQ(10, diagnostics_get_stderr_file_size());
    EXPECT_FALSE(file_present(slot.file("stdout.txt")));
    EXPECT_EQ(DIAG_TRACE_STDERR, diagnostics_is_flag_set(DIAG_TRACE_STDERR));
    EXPECT_EQ(0, diagnostics_is_flag_set(DIAG_TRACE_STDOUT));
}

TEST_F(Diagnostics, ContradictoryFlagsAndSecondInitialisationAreRefused) {
    EXPECT_EQ(ERR_INVALID_PARAM, diagnostics_init(0x20 | 0x80, "stdout", "stderr"));
    // A refused call still leaves the module marked as initialised, which is why the valid flags
    // on the next line are refused too. Only the reset lets the third call be judged by its own
    // flags.
    EXPECT_EQ(1, diagnostics_is_initialized());
    EXPECT_EQ(ERR_INVALID_PARAM, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    diagnostics_reset_for_test();
    EXPECT_EQ(ERR_INVALID_PARAM,
              diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT, "stdout", "stderr"));
    // Neither refused call got as far as creating a log, not even the one with the default flags.
    EXPECT_FALSE(file_present(slot.file("stderr.txt")));
    EXPECT_EQ(0, diagnostics_finish());
    EXPECT_EQ(0, diagnostics_is_initialized());
}

TEST_F(Diagnostics, ArchiveKeepsThePreviousLogAndOverwriteTruncates) {
    write_text(slot.file("stderr.txt"), "previous run\n");
    // The order matters: the old text has to reach stderr.old before the log is truncated, or the
    // previous run would be lost.
    ASSERT_EQ(0, diagnostics_init(DIAG_ARCHIVE_STDERR | DIAG_OVERWRITE_STDERR, "stdout", "stderr"));
    EXPECT_EQ("previous run\n", read_text(slot.file("stderr.old")));
    EXPECT_EQ("", slot.stderr_text());
}

// Points standard error at `path` (RUNTIME_SLOT puts the real one back).
void stderr_to(const std::string& path) {
    // O_APPEND keeps every writer at the end of the file, so lines from different writers do not
    // overwrite each other.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // ASSERT_GE returns from this helper only; the calling test carries on after a failure here.
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    // dup2 made descriptor 2 a second reference to the open file, so closing the first one leaves
    // standard error working.
    close(fd);
}

TEST_F(Diagnostics, UnopenableLogIsAnErrorYetTheRestIsDone) {
    // A directory under the log's name makes opening it for writing fail whatever the user's
    // rights, which a read-only file would not do for root.
    ASSERT_EQ(0, mkdir(slot.file("stderr.txt").c_str(), 0755));
    write_text(slot.file("init_data.xml"),
               "<app_init_data>\n<zelto_dir>/var/lib/zelto</zelto_dir>\n</app_init_data>\n");
    stderr_to(slot.file("inherited.txt"));
    // Starting from the default action means that a handler found on SIGBUS afterwards was
    // installed by the initialisation.
    signal(SIGBUS, SIG_DFL);
    EXPECT_EQ(ERR_FOPEN, zelto_init_diagnostics(DIAG_DEFAULTS));
    // Said where standard error was, which is where later lines go too.
    std::string inherited = read_text(slot.file("inherited.txt"));
    EXPECT_NE(std::string::npos,
              inherited.find("Cannot open the log file " + slot.path() + "/stderr.txt ("))
        << inherited;
    fprintf(stderr, "later line\n");
    EXPECT_NE(std::string::npos, read_text(slot.file("inherited.txt")).find("later line\n"));
    // The crash report and the client facts do not depend on the log file.
    struct sigaction act;
    ASSERT_EQ(0, sigaction(SIGBUS, nullptr, &act));
    // With SA_SIGINFO set the handler lives in sa_sigaction, so sa_handler is only meaningful when
    // the flag is clear. Either form counts as installed.
    EXPECT_TRUE((act.sa_flags & SA_SIGINFO) || act.sa_handler != SIG_DFL);
    EXPECT_STREQ("/var/lib/zelto", diagnostics_get_zelto_dir());
    // Standard error is the inherited one already: nothing is written twice.
    diagnostics_write_inherited_stderr("twice?\n", 7);
    EXPECT_EQ(std::string::npos, read_text(slot.file("inherited.txt")).find("twice?"));
}

TEST_F(Diagnostics, InheritedStandardErrorStaysReachableOnceRedirected) {
    stderr_to(slot.file("inherited.txt"));
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    fprintf(stderr, "log line\n");
    // The length is passed explicitly and counts the newline: 30 characters plus 1 gives 31.
    // Change it together with the text.
    diagnostics_write_inherited_stderr("for the person at the terminal\n", 31);
    EXPECT_EQ("for the person at the terminal\n", read_text(slot.file("inherited.txt")));
    EXPECT_EQ("log line\n", slot.stderr_text());
}

TEST_F(Diagnostics, ClientFactsComeFromInitData) {
    // The second port, 99, stands after the closing tag. Getting 81 below shows that reading stops
    // at the end of the app_init_data element.
    write_text(slot.file("init_data.xml"),
               "<app_init_data>\n<zelto_dir>/var/lib/zelto</zelto_dir>\n"
               "<symstore>http://sym.example/</symstore>\n<proxy_info>\n<use_http_proxy/>\n"
               "<http_server_name>proxy.local</http_server_name>\n"
               "<http_server_port>81</http_server_port>\n</proxy_info>\n</app_init_data>\n"
               "<http_server_port>99</http_server_port>\n");
    ASSERT_EQ(0, zelto_init_diagnostics(DIAG_DEFAULTS));
    EXPECT_STREQ("/var/lib/zelto", diagnostics_get_zelto_dir());
    EXPECT_STREQ("http://sym.example/", diagnostics_get_symstore());
    EXPECT_EQ(1, diagnostics_is_proxy_enabled());
    EXPECT_STREQ("proxy.local:81", diagnostics_get_proxy());
    EXPECT_STREQ("", diagnostics_get_zelto_install_dir());
    // Set only while empty.
    EXPECT_EQ(0, diagnostics_set_symstore("other"));
    EXPECT_STREQ("http://sym.example/", diagnostics_get_symstore());
}

TEST_F(Diagnostics, PortThatDoesNotConvertLeavesZero) {
    // The proxy elements sit directly in app_init_data here, without a proxy_info element around
    // them, and are still picked up.
    write_text(slot.file("init_data.xml"),
               "<app_init_data>\n<use_http_proxy/>\n<http_server_name>H</http_server_name>\n"
               "<http_server_port>eighty</http_server_port>\n</app_init_data>\n");
    ASSERT_EQ(0, zelto_init_diagnostics(DIAG_DEFAULTS));
    EXPECT_STREQ("H:0", diagnostics_get_proxy());
}

TEST_F(Diagnostics, WithoutTheApplicationFlagInitDataIsNotRead) {
    write_text(slot.file("init_data.xml"),
               "<app_init_data>\n<zelto_dir>/x</zelto_dir>\n<use_http_proxy/>\n</app_init_data>\n");
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    EXPECT_STREQ("", diagnostics_get_zelto_dir());
    EXPECT_EQ(0, diagnostics_is_proxy_enabled());
}

TEST_F(Diagnostics, TraceLinesCarryTheTimeAndAreCounted) {
    // The regex below has to match the whole log, so a line written by this early call would make
    // it fail.
    zelto_trace("not written: diagnostics without trace flags %d", 1);
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    VIRTUAL_CLOCK clock;
    SCOPED_CLOCK installed(clock);
    zelto_trace("step %d done", 7);
    std::string log = slot.stderr_text();
    std::regex shape("\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\] TRACE: step 7 done\n");
    EXPECT_TRUE(std::regex_match(log, shape)) << log;
    // Traced lines do enter the size count, unlike direct fprintf output.
    EXPECT_EQ(static_cast<double>(log.size()), diagnostics_get_stderr_file_size());
    zelto_info("never written %d", 2);
    EXPECT_EQ(log, slot.stderr_text());
}

TEST_F(Diagnostics, OversizeLogIsCycledIntoTheArchive) {
    ASSERT_EQ(0, diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr"));
    diagnostics_set_max_file_sizes(0, 100);
    EXPECT_EQ(0, diagnostics_cycle_logs());
    EXPECT_FALSE(file_present(slot.file("stderr.old")));
    // Each line is 41 bytes: 26 for the bracketed time, 8 for " TRACE: ", 6 for the text and 1 for
    // the newline. Five make 205, above the limit of 100 set for standard error.
    for (int i = 0; i < 5; i++) zelto_trace("line %d", i);
    std::string before = slot.stderr_text();
    EXPECT_EQ(0, diagnostics_cycle_logs());
    EXPECT_EQ(before, read_text(slot.file("stderr.old")));
    EXPECT_EQ("", slot.stderr_text());
    EXPECT_EQ(0, diagnostics_get_stderr_file_size());
    fprintf(stderr, "after\n");
    EXPECT_EQ("after\n", slot.stderr_text());
}

TEST_F(Diagnostics, UserDirectoryHoldsTheLogs) {
    const char* old_home = getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", slot.path().c_str(), 1);
    int retval = diagnostics_init(DIAG_DEFAULTS | DIAG_USER_DIRECTORY, "stdout", "stderr");
    // HOME is put back before the assertion, since a failing ASSERT_EQ leaves the test at once.
    if (old_home) setenv("HOME", saved.c_str(), 1);
    ASSERT_EQ(0, retval);
    std::string dir = slot.path() + "/Library/Application Support/ZELTO";
    EXPECT_EQ(dir + "/stderr.txt", diagnostics_get_stderr_log());
    fprintf(stderr, "here\n");
    EXPECT_EQ("here\n", read_text(dir + "/stderr.txt"));
}

TEST_F(Diagnostics, AbortedViaGui) {
    EXPECT_EQ(0, diagnostics_is_aborted_via_gui());
    diagnostics_set_aborted_via_gui();
    EXPECT_EQ(1, diagnostics_is_aborted_via_gui());
    EXPECT_EQ(0, diagnostics_trace_to_debugger());
}

void marker_handler(int) {}

TEST(SignalHandlers, IgnoredSignalsStayIgnoredUnlessForced) {
    struct sigaction old_usr2;
    // Signal dispositions belong to the whole process, so the old one is kept and restored on the
    // last line for the tests that follow.
    sigaction(SIGUSR2, nullptr, &old_usr2);
    signal(SIGUSR2, SIG_IGN);
    zelto_set_signal_handler(SIGUSR2, marker_handler);
    struct sigaction now;
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    EXPECT_EQ(0, zelto_set_signal_handler_force(SIGUSR2, marker_handler));
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(marker_handler, now.sa_handler);
    sigaction(SIGUSR2, &old_usr2, nullptr);
}

// ---------------------------------------------------------------- in children

int child_stdout(int, char**) {
    // Status 2 tells a failed initialisation apart from a run that got through, which ends with 0.
    if (diagnostics_init(DIAG_REDIRECT_STDOUT | DIAG_TRACE_STDOUT, "out", "err")) return 2;
    printf("printed\n");
    zelto_trace("traced");
    fflush(stdout);
    return 0;
}
CHILD_MODE child_stdout_mode("stdout", child_stdout);

TEST(DiagnosticsChild, StandardOutputIsAppendedToItsFile) {
    TEMP_DIR dir;
    write_text(dir.file("out.txt"), "old\n");
    EXPECT_EQ(0, run_child(dir.path(), "stdout"));
    std::string out = read_text(dir.file("out.txt"));
    // Position 0 means that the old content still opens the file, and the bracket after the
    // printed line begins the time of the traced one.
    EXPECT_EQ(0u, out.find("old\nprinted\n["));
    EXPECT_NE(std::string::npos, out.find("] TRACE: traced\n"));
}

int child_sigpipe(int, char**) {
    if (diagnostics_init(DIAG_DEFAULTS, "stdout", "stderr")) return 2;
    int fds[2];
    if (pipe(fds)) return 3;
    // With no reader left, the write raises SIGPIPE and fails with EPIPE. Under the default action
    // the process would die inside write and never reach the fprintf.
    close(fds[0]);
    ssize_t w = write(fds[1], "x", 1);
    int err = errno;
    fprintf(stderr, "write returned %d errno %s\n", static_cast<int>(w), err == EPIPE ? "EPIPE" : "other");
    return 0;
}
CHILD_MODE child_sigpipe_mode("sigpipe", child_sigpipe);

TEST(DiagnosticsChild, WriteToAClosedPipeReportsAndGoesOn) {
    TEMP_DIR dir;
    EXPECT_EQ(0, run_child(dir.path(), "sigpipe"));
    // The signal's line comes first because the handler runs before write returns to its caller.
    EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nwrite returned -1 errno EPIPE\n",
              read_text(dir.file("stderr.txt")));
}

}  // namespace
