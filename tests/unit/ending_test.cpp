// Endings: the records start-up and the loop hand back, and how the entry point carries them
// out (in child processes, since they end the process).
#include "ending.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "runtime_slot.h"
#include "test_support.h"

namespace {

// The fractions are chosen to show rounding to the nearest second: 3601.4 is logged as 3601 and
// 1234.6 as 1235. Cutting off would give 1234, rounding up 3602.
const RUN_FIGURES FIGURES = {3601.4, 1234.6, 3};

// "<kind> [args]": finish <status> | temporary <delay> [reason [notice]] | exit <status>
int carry_out(int argc, char** argv) {
    // No timer thread runs here, so the runtime's waits may pass on a virtual clock.
    static VIRTUAL_CLOCK clock;
    // The clock is static because the process keeps the pointer after this call, up to and
    // including the work done at exit.
    set_process_clock(&clock);
    std::string kind = argc > 1 ? argv[1] : "";
    int value = argc > 2 ? atoi(argv[2]) : 0;
    if (kind == "finish") return end_run(ENDING::finish(ENDING_CLASS::ABORTED, value), FIGURES);
    if (kind == "exit") {
        return end_run(ENDING::exit_status(ENDING_CLASS::DURATION_USED_UP, value), FIGURES);
    }
    // A missing argument stays a null pointer instead of becoming "", since the two make different
    // endings: with null, the temporary exit file gets no reason line.
    const char* reason = argc > 3 ? argv[3] : nullptr;
    bool notice = argc > 4 && !strcmp(argv[4], "notice");
    // A temporary exit ends the process with 0 inside end_run. Should the call return, adding 100
    // turns the status into one the parent does not expect, so the difference shows.
    return end_run(ENDING::temporary_exit(ENDING_CLASS::QUIT, value, reason, notice), FIGURES) +
           100;
}
CHILD_MODE child_carry_out("carry_out", carry_out);

// "<class> <kind> <value> [reason [notice]]", kind finish | temporary | exit: the ending as
// start-up or the loop makes it, carried out with FIGURES.
int carry_out_class(int argc, char** argv) {
    static VIRTUAL_CLOCK clock;
    set_process_clock(&clock);
    // Statuses 120 and 121 mark a bad call of this mode, too few arguments or an unknown class
    // name, and differ from every exit code the table below expects.
    if (argc < 4) return 120;
    ENDING_CLASS cls = ENDING_CLASS::NONE;
    // The name is looked up through the same list the tests walk, so a new class is accepted here
    // without a change. NONE is not in that list and can therefore stand for "not found".
    for (ENDING_CLASS c : all_ending_classes()) {
        if (!strcmp(ending_class_name(c), argv[1])) cls = c;
    }
    if (cls == ENDING_CLASS::NONE) return 121;
    std::string kind = argv[2];
    int value = atoi(argv[3]);
    if (kind == "finish") return end_run(ENDING::finish(cls, value), FIGURES);
    if (kind == "exit") return end_run(ENDING::exit_status(cls, value), FIGURES);
    const char* reason = argc > 4 ? argv[4] : nullptr;
    bool notice = argc > 5 && !strcmp(argv[5], "notice");
    // Any kind other than finish and exit is taken as temporary. The 100 again exposes an end_run
    // that returned.
    return end_run(ENDING::temporary_exit(cls, value, reason, notice), FIGURES) + 100;
}
CHILD_MODE child_carry_out_class("carry_out_class", carry_out_class);

// Lines of the child's log that hold `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline runs to the end of the text. For "a\nb" the second pass
        // sets end to 3, start becomes 4, and the loop stops.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

}  // namespace

// The classes are an interface: project authors count results by them. Renaming one, or
// dropping one, breaks their counts; new ones go at the end.
TEST(EndingClass, TheListOfClassesIsFixed) {
    const std::vector<std::string> pinned = {
        "finished",
        "completed",
        "vm-exited",
        "quit",
        "client-lost",
        "aborted",
        "premature-shutdown",
        "guest-out-of-memory",
        "host-out-of-memory",
        "unmanageable",
        "checkpoint-failed",
        "hypervisor-not-detected",
        "incompatible-configuration",
        "incompatible-version",
        "hypervisor-unreachable",
        "driver-not-loaded",
        "bad-job-description",
        "duration-used-up",
        "service-crashed",
        "cleanup-needed",
        "vm-already-running",
        "acceleration-required",
        "vt-x-disabled",
        "vt-x-unsupported",
        "vt-x-in-use",
        "session-locked",
        "vm-start-failed",
        "online-timeout",
        "lock-busy",
        "registered",
        "checkpoint-unreadable",
        "signal",
        "slot-not-writable",
    };
    std::vector<std::string> names;
    for (ENDING_CLASS c : all_ending_classes()) names.push_back(ending_class_name(c));
    // Comparing the vectors pins the order as well as the names, so a class inserted in the middle
    // fails here even if nothing was renamed.
    EXPECT_EQ(pinned, names);
    // NONE has a name for printing but is absent from the list above, since it stands for a run
    // that has not ended.
    EXPECT_STREQ("none", ending_class_name(ENDING_CLASS::NONE));
}

TEST(EndingClass, NamesAreShortLowerCaseWordsWithHyphensAndUnique) {
    std::set<std::string> seen;
    for (ENDING_CLASS c : all_ending_classes()) {
        std::string name = ending_class_name(c);
        // insert reports false in second when the name was already there, which is how a duplicate
        // is caught.
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 30u) << name;
        for (char ch : name) EXPECT_TRUE(islower(ch) || ch == '-') << name;
        EXPECT_NE('-', name.front()) << name;
        EXPECT_NE('-', name.back()) << name;
    }
}

TEST(Ending, RecordsCompareByWhatTheyDoAndTheirClass) {
    // Equality covers the class, the kind, the value, the reason and the notice flag. Each pair
    // below differs in one of them, so a comparison that forgot a field would fail on its own
    // line.
    const ENDING_CLASS A = ENDING_CLASS::ABORTED;
    EXPECT_EQ(ENDING::finish(A, 194), ENDING::finish(A, 194));
    EXPECT_NE(ENDING::finish(A, 194), ENDING::finish(A, 0));
    EXPECT_NE(ENDING::finish(A, 194), ENDING::finish(ENDING_CLASS::PREMATURE_SHUTDOWN, 194));
    EXPECT_NE(ENDING::finish(A, 0), ENDING::exit_status(A, 0));
    const ENDING_CLASS Q = ENDING_CLASS::QUIT;
    EXPECT_EQ(ENDING::temporary_exit(Q, 86400, nullptr), ENDING::temporary_exit(Q, 86400, nullptr));
    EXPECT_NE(ENDING::temporary_exit(Q, 86400, nullptr),
              ENDING::temporary_exit(ENDING_CLASS::CLIENT_LOST, 86400, nullptr));
    // A null reason and an empty one are different records, because only null means that no reason
    // was given.
    EXPECT_NE(ENDING::temporary_exit(Q, 86400, nullptr), ENDING::temporary_exit(Q, 86400, ""));
    EXPECT_NE(ENDING::temporary_exit(Q, 86400, "a"), ENDING::temporary_exit(Q, 86400, "a", true));
    // A default-constructed record means "carry on", while a finish with status 0 does end the
    // run. Code that asks whether to stop has to use ends() and not test the value for zero.
    EXPECT_FALSE(ENDING().ends());
    EXPECT_TRUE(ENDING::finish(A, 0).ends());
    EXPECT_EQ(
        "incompatible-version: temporary_exit(86400, \"why\", notice)",
        ENDING::temporary_exit(ENDING_CLASS::INCOMPATIBLE_VERSION, 86400, "why", true).describe());
    EXPECT_EQ("vt-x-disabled: finish(-148)",
              ENDING::finish(ENDING_CLASS::VT_X_DISABLED, -148).describe());
}

// One summary line per kind of ending, for every class: the status is what the process ends
// with (0 for a temporary exit), the seconds are whole.
TEST(EndingSummary, EveryClassGivesItsLine) {
    for (ENDING_CLASS c : all_ending_classes()) {
        std::string name = ending_class_name(c);
        // The two arrays run in parallel: statuses[i] is what endings[i] has to report. The delay
        // of 86400 must not show up as a status, and -148 is logged as given, not reduced to the
        // byte the system keeps.
        const ENDING endings[] = {ENDING::finish(c, -148), ENDING::temporary_exit(c, 86400, "why"),
                                  ENDING::exit_status(c, 197)};
        const char* statuses[] = {"-148", "0", "197"};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ("Ending: " + name + " (status " + statuses[i] +
                          ", elapsed 3601 s, CPU 1235 s, checkpoints 3)",
                      ending_summary(endings[i].cls, endings[i].exit_code(), FIGURES));
        }
    }
    // Default figures print as zeros, so a run that ends before anything was measured still gets a
    // complete line.
    EXPECT_EQ("Ending: finished (status 0, elapsed 0 s, CPU 0 s, checkpoints 0)",
              ending_summary(ENDING_CLASS::FINISHED, 0, RUN_FIGURES()));
}

// These two kinds hand their status back to the caller, so they can run inside the test process.
// The other kinds end the process and need a child.
TEST(Ending, NoEndingAndExitStatusReturnToMain) {
    EXPECT_EQ(0, end_run(ENDING(), FIGURES));
    EXPECT_EQ(197, end_run(ENDING::exit_status(ENDING_CLASS::DURATION_USED_UP, 197), FIGURES));
}

TEST(Ending, EveryEndingLogsOneSummaryLineBeforeTheRuntimesExitLines) {
    struct CASE {
        std::vector<std::string> args;
        int exit_code;
        std::string summary;
        const char* runtime_line;  // the runtime's first line of the ending; null for none
    };
    const CASE cases[] = {
        {{"finish", "194"},
         194,
         "Ending: aborted (status 194, elapsed 3601 s, CPU 1235 s, checkpoints 3)",
         "called zelto_finish(194)"},
        {{"temporary", "86400", "why"},
         0,
         "Ending: quit (status 0, elapsed 3601 s, CPU 1235 s, checkpoints 3)",
         nullptr},
        {{"exit", "197"},
         197,
         "Ending: duration-used-up (status 197, elapsed 3601 s, CPU 1235 s, checkpoints 3)",
         nullptr},
    };
    for (const CASE& c : cases) {
        TEMP_DIR slot;
        EXPECT_EQ(c.exit_code, run_child(slot.path(), "carry_out", c.args)) << c.summary;
        std::string log = read_text(slot.file("child_stderr.txt"));
        // The leading space ties the match to the separator in front of the message.
        std::vector<std::string> lines = lines_with(log, " Ending: ");
        ASSERT_EQ(1u, lines.size()) << log;
        EXPECT_NE(std::string::npos, lines[0].find("): " + c.summary)) << lines[0];
        // The end of the summary has to coincide with the end of the line, so nothing may be
        // appended to it.
        EXPECT_EQ(lines[0].size(), lines[0].find(c.summary) + c.summary.size()) << lines[0];
        if (c.runtime_line) {
            EXPECT_LT(log.find(" Ending: "), log.find(c.runtime_line)) << log;
        }
    }
}

// Every ending of start-up, of the sorting of a failed start, of the loop and of the runtime's
// lock file, as the code makes it, carried out in a child: its summary line, then its effect.
TEST(EndingSummary, EveryEndingLogsItsLineAndEndsAsBefore) {
    // The args are passed on as they stand to the carry_out_class mode, in the order it reads
    // them, with "notice" as an optional fifth.
    struct CASE {
        std::vector<std::string> args;  // class, kind, value, reason
        int exit_code;
        const char* status;  // in the summary line
    };
    // As a signed 32-bit number this is -2147467259, the form in which atoi in the child can read
    // it back. The rows below keep pointers into this string, so it has to outlive the table.
    const std::string failure = std::to_string(static_cast<int>(0x80004005u));
    // The parent sees only the low eight bits of a status, while the summary line keeps the full
    // number. So -148 arrives as 256 - 148 = 108, -108 as 148 and -112 as 144, and the failure
    // code, whose lowest byte is 0x05, arrives as 5.
    const CASE cases[] = {
        // start-up
        {{"hypervisor-not-detected", "temporary", "86400", "Detection of VM Hypervisor failed."},
         0,
         "0"},
        {{"incompatible-configuration", "temporary", "86400",
          "Incompatible configuration detected."},
         0,
         "0"},
        {{"incompatible-version", "temporary", "86400",
          "Incompatible version of VirtualBox detected; please upgrade.", "notice"},
         0,
         "0"},
        {{"hypervisor-unreachable", "temporary", "86400",
          "Communication with VM Hypervisor failed."},
         0,
         "0"},
        {{"driver-not-loaded", "temporary", "86400",
          "Please update/recompile VirtualBox kernel drivers."},
         0,
         "0"},
        {{"bad-job-description", "finish", "-108"}, 148, "-108"},
        {{"bad-job-description", "finish", "-112"}, 144, "-112"},
        {{"duration-used-up", "exit", "197"}, 197, "197"},
        {{"online-timeout", "temporary", "86400",
          "VM Hypervisor failed to enter an online state in a timely fashion."},
         0,
         "0"},
        // the runtime's own: it leaves the slot to the instance that holds the lock
        {{"lock-busy", "exit", "0"}, 0, "0"},
        {{"slot-not-writable", "temporary", "86400", "Slot directory is not writable."}, 0, "0"},
        // a failed start
        {{"service-crashed", "finish", "-148"}, 108, "-148"},
        {{"cleanup-needed", "temporary", "86400", "VM environment needed to be cleaned up."},
         0,
         "0"},
        {{"vm-already-running", "temporary", "86400", "VM environment needed to be cleaned up."},
         0,
         "0"},
        {{"acceleration-required", "temporary", "86400",
          "Please upgrade ZELTO to the latest version."},
         0,
         "0"},
        {{"vt-x-disabled", "finish", "-148"}, 108, "-148"},
        {{"vt-x-unsupported", "finish", failure}, 5, failure.c_str()},
        {{"vt-x-in-use", "temporary", "86400",
          "Forign VM Hypervisor locked hardware acceleration features."},
         0,
         "0"},
        {{"host-out-of-memory", "temporary", "86400",
          "VM Hypervisor was unable to allocate enough memory to start VM."},
         0,
         "0"},
        {{"session-locked", "temporary", "86400", "VM environment needed to be cleaned up."},
         0,
         "0"},
        {{"vm-start-failed", "finish", failure}, 5, failure.c_str()},
        {{"registered", "finish", "-108"}, 148, "-108"},
        {{"checkpoint-unreadable", "temporary", "86400", "Checkpoint file could not be read."},
         0,
         "0"},
        // the loop
        {{"quit", "temporary", "86400"}, 0, "0"},
        {{"client-lost", "temporary", "86400"}, 0, "0"},
        {{"aborted", "finish", "194"}, 194, "194"},
        {{"host-out-of-memory", "temporary", "86400",
          "VM Hypervisor was unable to allocate enough memory."},
         0,
         "0"},
        {{"premature-shutdown", "finish", "194"}, 194, "194"},
        {{"vm-exited", "finish", "0"}, 0, "0"},
        {{"guest-out-of-memory", "finish", "205"}, 205, "205"},
        {{"unmanageable", "temporary", "86400", "VM job unmanageable, restarting later."}, 0, "0"},
        {{"checkpoint-failed", "temporary", "86400", "VM job unmanageable, restarting later."},
         0,
         "0"},
        {{"signal", "temporary", "86400", "Stopped by SIGTERM."}, 0, "0"},
        {{"finished", "finish", "0"}, 0, "0"},
        {{"completed", "finish", "0"}, 0, "0"},
    };
    // A set, because some classes have more than one row, such as bad-job-description with two
    // statuses; each counts once in the check at the end.
    std::set<std::string> covered;
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.args[0]);
        covered.insert(c.args[0]);
        TEMP_DIR slot;
        EXPECT_EQ(c.exit_code, run_child(slot.path(), "carry_out_class", c.args));
        std::string log = read_text(slot.file("child_stderr.txt"));
        std::vector<std::string> lines = lines_with(log, " Ending: ");
        ASSERT_EQ(1u, lines.size()) << log;
        // The "): " in front belongs to the log's line prefix, so the message has to begin with
        // the word Ending.
        std::string summary = "): Ending: " + c.args[0] + " (status " + c.status +
                              ", elapsed 3601 s, CPU 1235 s, checkpoints 3)";
        EXPECT_EQ(lines[0].size(), lines[0].find(summary) + summary.size()) << lines[0];
        bool finish = c.args[1] == "finish";
        if (finish) {
            EXPECT_LT(log.find(" Ending: "), log.find("called zelto_finish(" + c.args[2] + ")"));
        }
        if (c.args[1] == "temporary") {
            std::string file = c.args[2] + "\n";
            // The file holds one item per line: the delay, then the reason if there is one, then
            // the word notice. A row with three args, such as quit, leaves the delay alone.
            if (c.args.size() > 3) file += c.args[3] + "\n";
            if (c.args.size() > 4) file += "notice\n";
            EXPECT_EQ(file, read_text(slot.file("zelto_temporary_exit")));
        } else {
            // A finish or a plain exit status must not leave this file behind, as it is the mark
            // of a temporary exit.
            EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
        }
    }
    // The table holds every class.
    for (ENDING_CLASS c : all_ending_classes()) {
        // A class added to the enumeration needs a row in the table above as well as an entry in
        // the pinned list, or this check fails with its name.
        EXPECT_EQ(1u, covered.count(ending_class_name(c))) << ending_class_name(c);
    }
}

TEST(Ending, FinishEndsTheProcessWithItsStatus) {
    TEMP_DIR slot;
    EXPECT_EQ(194, run_child(slot.path(), "carry_out", {"finish", "194"}));
    // Both children use the same slot, so the check below covers the two of them: neither a
    // non-zero nor a zero finish writes the file.
    EXPECT_EQ(0, run_child(slot.path(), "carry_out", {"finish", "0"}));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
}

TEST(Ending, TemporaryExitLeavesItsFileAndEndsWithZero) {
    struct CASE {
        std::vector<std::string> args;
        std::string file;
    };
    // The three rows add one part at a time, so a missing reason is shown to leave no blank line.
    const CASE cases[] = {
        {{"temporary", "86400"}, "86400\n"},
        {{"temporary", "86400", "VM job unmanageable, restarting later."},
         "86400\nVM job unmanageable, restarting later.\n"},
        {{"temporary", "86400", "Incompatible version", "notice"},
         "86400\nIncompatible version\nnotice\n"},
    };
    for (const CASE& c : cases) {
        TEMP_DIR slot;
        EXPECT_EQ(0, run_child(slot.path(), "carry_out", c.args));
        EXPECT_EQ(c.file, read_text(slot.file("zelto_temporary_exit")));
    }
}

TEST(Ending, UnwritableTemporaryExitStillEndsTheRun) {
    TEMP_DIR slot;
    // A directory with the file's name makes writing it impossible for any user, root included.
    ASSERT_EQ(0, mkdir(slot.file("zelto_temporary_exit").c_str(), 0755));
    // Status 0, and not one of 100 or more, shows that end_run ended the process itself and did
    // not return to the child mode after the failed write.
    EXPECT_EQ(0, run_child(slot.path(), "carry_out", {"temporary", "86400", "why"}));
    std::string log = read_text(slot.file("child_stderr.txt"));
    EXPECT_NE(std::string::npos, log.find("Can't write the temporary exit file"));
    // The summary line is still logged exactly once, so the failed write neither suppresses nor
    // repeats it.
    EXPECT_EQ(1u, lines_with(log, " Ending: quit (status 0,").size()) << log;
}
