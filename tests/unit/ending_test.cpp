// Endings: the records start-up and the loop hand back, and how the entry point carries them
// out (in child processes, since they end the process).
#include "ending.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "clock.h"
#include "runtime_slot.h"
#include "test_support.h"

namespace {

// "<kind> [args]": finish <status> | temporary <delay> [reason [notice]] | exit <status>
int carry_out(int argc, char** argv) {
    // No timer thread runs here, so the runtime's waits may pass on a virtual clock.
    static VIRTUAL_CLOCK clock;
    set_process_clock(&clock);
    std::string kind = argc > 1 ? argv[1] : "";
    int value = argc > 2 ? atoi(argv[2]) : 0;
    if (kind == "finish") return end_run(ENDING::finish(value));
    if (kind == "exit") return end_run(ENDING::exit_status(value));
    const char* reason = argc > 3 ? argv[3] : nullptr;
    bool notice = argc > 4 && !strcmp(argv[4], "notice");
    return end_run(ENDING::temporary_exit(value, reason, notice)) + 100;
}
CHILD_MODE child_carry_out("carry_out", carry_out);

}  // namespace

TEST(Ending, RecordsCompareByWhatTheyDo) {
    EXPECT_EQ(ENDING::finish(194), ENDING::finish(194));
    EXPECT_NE(ENDING::finish(194), ENDING::finish(0));
    EXPECT_NE(ENDING::finish(0), ENDING::exit_status(0));
    EXPECT_EQ(ENDING::temporary_exit(86400, nullptr), ENDING::temporary_exit(86400, nullptr));
    EXPECT_NE(ENDING::temporary_exit(86400, nullptr), ENDING::temporary_exit(86400, ""));
    EXPECT_NE(ENDING::temporary_exit(86400, "a"), ENDING::temporary_exit(86400, "a", true));
    EXPECT_FALSE(ENDING().ends());
    EXPECT_TRUE(ENDING::finish(0).ends());
    EXPECT_EQ("temporary_exit(86400, \"why\", notice)",
              ENDING::temporary_exit(86400, "why", true).describe());
    EXPECT_EQ("finish(-148)", ENDING::finish(-148).describe());
}

TEST(Ending, NoEndingAndExitStatusReturnToMain) {
    EXPECT_EQ(0, end_run(ENDING()));
    EXPECT_EQ(197, end_run(ENDING::exit_status(197)));
}

TEST(Ending, FinishEndsTheProcessWithItsStatus) {
    TEMP_DIR slot;
    EXPECT_EQ(194, run_child(slot.path(), "carry_out", {"finish", "194"}));
    EXPECT_EQ(0, run_child(slot.path(), "carry_out", {"finish", "0"}));
    EXPECT_FALSE(file_present(slot.file("zelto_temporary_exit")));
}

TEST(Ending, TemporaryExitLeavesItsFileAndEndsWithZero) {
    struct CASE {
        std::vector<std::string> args;
        std::string file;
    };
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
    ASSERT_EQ(0, mkdir(slot.file("zelto_temporary_exit").c_str(), 0755));
    EXPECT_EQ(0, run_child(slot.path(), "carry_out", {"temporary", "86400", "why"}));
    EXPECT_NE(std::string::npos, read_text(slot.file("child_stderr.txt"))
                                     .find("Can't write the temporary exit file"));
}
