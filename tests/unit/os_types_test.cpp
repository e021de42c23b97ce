// Reading `VBoxManage list ostypes` in both layouts, and the IDs offered for a misspelled one.
#include "os_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

typedef std::vector<std::string> IDS;

std::string sample(const std::string& name) {
    return read_text(std::string(HAVREL_VBOX_REFERENCE_DIR) + "/" + name);
}

// The 7.1 layout, as VirtualBox's own source prints it (no published sample exists).
const char* const LISTING_7_1 =
    "ID / Description: Other -- Other/Unknown\n"
    "Family:           Other (Other)\n"
    "Architecture:     x86 (32-bit)\n"
    "\n"
    "ID / Description: Ubuntu_64 -- Ubuntu (64-bit)\n"
    "Family:           Linux / Ubuntu (Linux)\n"
    "Architecture:     x86 (64-bit)\n"
    "\n"
    "ID / Description: Ubuntu22_LTS_64 -- Ubuntu 22.04 LTS (Jammy Jellyfish) (64-bit)\n"
    "Family:           Linux / Ubuntu (Linux)\n"
    "Architecture:     x86 (64-bit)\n";

}  // namespace

TEST(OsTypes, FiveLineEntriesOfTheSampleGiveEveryId) {
    IDS ids = os_type_ids(sample("26-list-ostypes-5.2-windows-TRUNCATED.txt"));
    ASSERT_EQ(29u, ids.size());
    EXPECT_EQ("Other", ids.front());
    EXPECT_EQ("DOS", ids.back());
    EXPECT_EQ("Ubuntu_64", ids[21]);
    // Descriptions and family names are not IDs.
    for (const std::string& id : ids) {
        EXPECT_EQ(std::string::npos, id.find(' ')) << id;
        EXPECT_NE("Linux (Linux)", id);
    }
}

TEST(OsTypes, IdDescriptionEntriesOfSevenOneGiveTheIdAlone) {
    EXPECT_EQ((IDS{"Other", "Ubuntu_64", "Ubuntu22_LTS_64"}), os_type_ids(LISTING_7_1));
}

TEST(OsTypes, WarningsBeforeTheListingAndWindowsLineEndsAreIgnored) {
    std::string text =
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\r\n"
        "\r\n"
        "ID:          Linux26\r\n"
        "Description: Linux 2.6 / 3.x / 4.x (32-bit)\r\n"
        "ID / Description: Debian12_64 -- Debian 12 Bookworm (64-bit)\r\n";
    EXPECT_EQ((IDS{"Linux26", "Debian12_64"}), os_type_ids(text));
    EXPECT_TRUE(os_type_ids("").empty());
    EXPECT_TRUE(os_type_ids("ID:\nID / Description:  -- nothing\n").empty());
}

TEST(OsTypes, ClosestIdsDifferInCaseOrShareTheLongestBeginning) {
    IDS known = os_type_ids(sample("26-list-ostypes-5.2-windows-TRUNCATED.txt"));
    known.push_back("Ubuntu22_LTS_64");
    struct CASE {
        const char* wanted;
        IDS closest;
    };
    const CASE cases[] = {
        // The same letters in another case win over everything else.
        {"ubuntu_64", {"Ubuntu_64"}},
        {"LINUX26", {"Linux26"}},
        // A missing underscore: every ID that begins as it does.
        {"Ubuntu64", {"Ubuntu", "Ubuntu_64", "Ubuntu22_LTS_64"}},
        {"Linux26_64bit", {"Linux26_64"}},
        {"debian-11", {"Debian", "Debian_64"}},
        // Many share "Windows": the first five in listing order.
        {"Windows 11", {"Windows31", "Windows7", "Windows7_64", "Windows10", "Windows10_64"}},
        // Less than three characters in common is no suggestion.
        {"Ub", {}},
        {"MacOS109_64", {}},
        {"", {}},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(c.closest, closest_os_types(c.wanted, known)) << c.wanted;
    }
    EXPECT_TRUE(closest_os_types("Ubuntu64", {}).empty());
}
