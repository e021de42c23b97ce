/*
 * Checks how VBOX_COMMAND builds a command in two forms at once, and how vbox_result_code finds a
 * result code in VBoxManage output. The word and value calls chain and append to both text, the
 * printable line, and args, the separate arguments; value puts quotes around its part in text
 * alone. The code tests use recorded outputs first and then short made-up strings.
 */
#include "vbox_command.h"

#include <gtest/gtest.h>

#include "vbox_fixture.h"

TEST(VboxCommand, TextQuotesValuesAndArgumentsStayWhole) {
    VBOX_COMMAND c("showvminfo");
    c.value("my \"odd\" vm").word("--machinereadable");
    // Quotes inside a value are not escaped in the text, so the exact name can be read back only
    // from args.
    EXPECT_EQ("showvminfo \"my \"odd\" vm\" --machinereadable ", c.text);
    EXPECT_EQ((std::vector<std::string>{"showvminfo", "my \"odd\" vm", "--machinereadable"}),
              c.args);
}

TEST(VboxCommand, NoTrailingSpace) {
    VBOX_COMMAND c("startvm");
    c.value("vm").word("--type").word("headless").no_trailing_space();
    EXPECT_EQ("startvm \"vm\" --type headless", c.text);
    VBOX_COMMAND empty_value("storageattach");
    empty_value.word("--setuuid").value("");
    EXPECT_EQ("storageattach --setuuid \"\" ", empty_value.text);
    EXPECT_EQ("", empty_value.args.back());
}

TEST(VboxResultCode, FromRealOutputs) {
    struct CASE {
        const char* sample;
        unsigned code;
    } cases[] = {
        {"80-session-locked-modifyvm-old-wording.txt", 0x80BB0007u},
        {"82-session-locked-startvm-new-wording.txt", 0x80BB0007u},
        {"83-com-server-exec-failure-4.2.12-win.txt", 0x80080005u},
        {"40-showvminfo-unknown-vm-5.2-linux.txt", 0x80BB0001u},
        {"87-startvm-vtx-disabled-error-linux.txt", 0x80004005u},
        {"70-modifyvm-memory-out-of-range-error.txt", 0x80070057u},
        {"51-snapshot-take-6.0.12-win.txt", 0},
        {"88-controlvm-not-running-5.0.txt", 0},
        {"30-showvminfo-mr-running-5.0-mac.txt", 0},
    };
    for (auto& c : cases) {
        std::string text = vbox_sample(c.sample);
        // Empty text gives code 0, so without this check a sample that failed to load would pass
        // in the rows that expect 0.
        ASSERT_FALSE(text.empty()) << c.sample;
        EXPECT_EQ(static_cast<int>(c.code), vbox_result_code(text)) << c.sample;
    }
}

TEST(VboxResultCode, EdgeCases) {
    EXPECT_EQ(0, vbox_result_code(""));
    EXPECT_EQ(0, vbox_result_code("bad (0xzz) value"));
    EXPECT_EQ(0, vbox_result_code("(0x)"));
    // A code still counts when the text ends before the closing parenthesis.
    EXPECT_EQ(0x1f, vbox_result_code("(0x1f"));
    // The first code counts.
    EXPECT_EQ(0x10, vbox_result_code("(0x10) then (0x20)"));
    // The service gone wins over any code.
    EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE,
              vbox_result_code("error (0x80004005)\nRPC_S_SERVER_UNAVAILABLE\n"));
    // Codes with the top bit set come back as negative ints, hence the cast in the table test.
    EXPECT_LT(vbox_result_code("(0x80bb0007)"), 0);
}
