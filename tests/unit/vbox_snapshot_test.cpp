// Snapshots: take, keep only the current one (walking the listing from the bottom), restore.
#include <gtest/gtest.h>

#include "error_numbers.h"
#include "vbox_fixture.h"

namespace {
// The human-readable listing: 3 blanks of indent, 3 more per level, " *" on the current one.
const char* const THREE =
    "   Name: zelto_600 (UUID: 11111111-1111-1111-1111-111111111111)\n"
    "      Name: zelto_1200 (UUID: 22222222-2222-2222-2222-222222222222)\n"
    "         Name: zelto_1800 (UUID: 33333333-3333-3333-3333-333333333333) *\n";
// The single snapshot is also the current one, so a cleanup that keeps the current one finds
// nothing to delete, while one that deletes all has exactly one deletion.
const char* const ONE = "   Name: zelto_1800 (UUID: 33333333-3333-3333-3333-333333333333) *\n";
}  // namespace

// Each test scripts the tool's answers in runner, calls one method of vm, then compares the
// commands that runner recorded and the text left in log. list() and del() build argument vectors
// that serve both to script an answer and to find the command among the recorded calls, so they
// must spell the words as the VM sends them, without the leading "VBoxManage -q".
class VboxSnapshot : public VBOX_TEST {
protected:
    std::vector<std::string> list() { return {"snapshot", name, "list"}; }
    // The UUID has to stay the fourth word: the cleanup test further down reads it back as
    // call[3].
    std::vector<std::string> del(const std::string& uuid) { return {"snapshot", name, "delete", uuid}; }
};

// The real answer to a take, naming the new snapshot `uuid`.
std::string take_answer(const std::string& uuid) {
    std::string text = vbox_sample("51-snapshot-take-6.0.12-win.txt");
    // This must equal the UUID inside the sample file, because the swap below searches for it
    // literally.
    const std::string sample_uuid = "31863d6f-8d58-4d58-aa2e-01aed147602c";
    size_t at = text.find(sample_uuid);
    // If the sample lacks that UUID the text goes back unchanged. The take would then name a
    // snapshot that THREE does not list, and the test would no longer check what it is meant to.
    return at == std::string::npos ? text : text.replace(at, sample_uuid.size(), uuid);
}

TEST_F(VboxSnapshot, TakeResumeAndDeleteTheOlderOnes) {
    // The answer carries the UUID of the last line of THREE, although that line is called
    // zelto_1800 and not zelto_1234. The UUID ties the new snapshot to the listing here, not the
    // name.
    runner.expect({"snapshot", name, "take", "zelto_1234"},
                  take_answer("33333333-3333-3333-3333-333333333333"));
    runner.expect(list(), THREE);
    // The fraction of a second is cut off, not rounded: 1234.9 gives the name zelto_1234.
    EXPECT_EQ(0, logged([&] { return vm.create_snapshot(1234.9); }));
    // The whole vector is compared, so the order counts: pause before the take, resume before the
    // slower clean-up, and deletions from the bottom of the listing, 2222... before its parent
    // 1111....
    std::vector<std::string> expected = {
        "controlvm " + name + " pause",
        "snapshot " + name + " take zelto_1234",
        "controlvm " + name + " resume",
        "showvminfo " + name + " --machinereadable",
        "snapshot " + name + " list",
        "snapshot " + name + " delete 22222222-2222-2222-2222-222222222222",
        "snapshot " + name + " delete 11111111-1111-1111-1111-111111111111",
    };
    EXPECT_EQ(expected, joined_calls());
    EXPECT_NE(std::string::npos, log.find(" Creating new snapshot for VM.\n"));
    EXPECT_NE(std::string::npos, log.find(" Checkpoint completed.\n"));
    // The replay file holds the commands as text, with the VM name and the UUID in quotes. The
    // list and delete lines end in a blank before the newline and the take line does not, so the
    // searches below spell that out.
    std::string replay = read_text("vbox_replay.txt");
    EXPECT_NE(std::string::npos, replay.find("snapshot \"" + name + "\" take zelto_1234\n"));
    EXPECT_NE(std::string::npos, replay.find("snapshot \"" + name + "\" list \n"));
    EXPECT_NE(std::string::npos,
              replay.find("snapshot \"" + name + "\" delete \"11111111-1111-1111-1111-111111111111\" \n"));
}

TEST_F(VboxSnapshot, FailedTakeLeavesTheVmPaused) {
    // The -1 keeps this answer in force for every run; with a single failing answer a retry could
    // succeed.
    runner.expect({"snapshot", name, "take", "zelto_5"}, "error (0x80004005)\n", -1);
    // Result codes are ints, so a code with the top bit set is compared as a negative number:
    // 0x80004005 is -2147467259.
    EXPECT_EQ(static_cast<int>(0x80004005u), logged([&] { return vm.create_snapshot(5); }));
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(0, runner.count({"controlvm", name, "resume"}));
    // Six runs are the first one plus five retries.
    EXPECT_EQ(6, runner.count({"snapshot", name, "take", "zelto_5"}));  // retried
}

// No UUID is scripted for the take, so the new snapshot is recognised by its name: 1800 seconds
// gives zelto_1800, the last line of THREE. Cleanup then starts with 2222..., whose refusal
// becomes the result of the whole call.
TEST_F(VboxSnapshot, FailedDeletionIsTheResultAlthoughTheSnapshotWasTaken) {
    runner.expect(list(), THREE);
    runner.expect(del("22222222-2222-2222-2222-222222222222"), "error (0x80bb0002)\n");
    EXPECT_EQ(static_cast<int>(0x80BB0002u), logged([&] { return vm.create_snapshot(1800); }));
    // The resume comes before the cleanup, so a failed deletion does not leave the VM paused.
    EXPECT_EQ(1, runner.count({"controlvm", name, "resume"}));
    // The loop stops at the first refusal: 1111... is not tried after 2222... failed.
    EXPECT_EQ(0, runner.count(del("11111111-1111-1111-1111-111111111111")));
    EXPECT_NE(std::string::npos, log.find(" Error in delete stale snapshot for VM: "));
}

TEST_F(VboxSnapshot, CurrentSnapshotIsKeptUnlessAllAreDeleted) {
    // Both cleanups below ask for the listing, hence an answer that does not run out.
    runner.expect(list(), ONE, -1);
    EXPECT_EQ(0, vm.cleanup_snapshots(false));
    // The one snapshot command is the listing itself, so nothing was deleted.
    EXPECT_TRUE(runner.calls_of("snapshot").size() == 1);
    EXPECT_EQ(0, logged([&] { return vm.cleanup_snapshots(true); }));
    EXPECT_EQ(1, runner.count(del("33333333-3333-3333-3333-333333333333")));
}

TEST_F(VboxSnapshot, TeardownDeletesAllFromTheBottomWithoutLogging) {
    runner.expect(list(), THREE);
    for (const char* u : {"33333333-3333-3333-3333-333333333333", "22222222-2222-2222-2222-222222222222"}) {
        runner.expect(del(u), "");
    }
    // The failure is put on the last deletion, so the three commands are still sent and the code
    // must come back as the result.
    runner.expect(del("11111111-1111-1111-1111-111111111111"), "error (0x80004005)\n");
    EXPECT_EQ(static_cast<int>(0x80004005u), logged([&] { return vm.cleanup_snapshots(true); }));
    std::vector<std::vector<std::string>> deletions;
    for (auto& c : runner.calls) {
        // Word 2 is the action after "snapshot" and the VM name; the size test keeps shorter
        // commands from being read past their end.
        if (c.size() > 2 && c[2] == "delete") deletions.push_back(c);
    }
    EXPECT_EQ((std::vector<std::vector<std::string>>{del("33333333-3333-3333-3333-333333333333"),
                                                     del("22222222-2222-2222-2222-222222222222"),
                                                     del("11111111-1111-1111-1111-111111111111")}),
              deletions);
    // Deleting everything returns the failure but leaves no error report, unlike the cleanup after
    // a checkpoint.
    EXPECT_EQ(std::string::npos, log.find("Error in"));
}

TEST_F(VboxSnapshot, ListingEdgeCases) {
    // The exit status is part of each case because an empty list is told by a non-zero status plus
    // a text, and that pair must count as success with nothing to delete.
    struct CASE {
        std::string listing;
        int deletions;
        int exit_status;
    } cases[] = {
        // The real tool gives this answer with a non-zero exit status.
        {vbox_sample("50-snapshot-list-none-6.0.12-win.txt"), 0, 1},
        {vbox_sample("55-snapshot-list-none-4.3.4-mac.txt"), 0, 1},
        {"   Name: a\n   Name: b\n", 0, 0},  // no UUIDs
        // The last line, without its newline, is not examined.
        {"   Name: a (UUID: aaaa)\n   Name: b (UUID: bbbb)", 1, 0},
        {"", 0, 0},
        {"   Name: a (UUID: aaaa)\r\n   Name: b (UUID: bbbb) *\r\n", 1, 0},
    };
    for (auto& c : cases) {
        // Calls and scripted answers from the previous case must go, or the count of deletions
        // below would include them.
        runner.calls.clear();
        runner.entries.clear();
        runner.expect(list(), c.listing).result.exit_status = c.exit_status;
        EXPECT_EQ(0, logged([&] { return vm.cleanup_snapshots(false); })) << c.listing;
        EXPECT_EQ(std::string::npos, log.find("Error in")) << c.listing;
        // One call is the listing, and the rest are deletions. With a and an unterminated b, two
        // calls are expected: the listing and the deletion of a.
        EXPECT_EQ(c.deletions, static_cast<int>(runner.calls.size()) - 1) << c.listing;
    }
    // The calls of the last case are still there. Its lines end in CR LF, and the UUID must arrive
    // as plain "aaaa"; b carries the marker and stays.
    EXPECT_EQ(del("aaaa"), runner.calls.back());
}

TEST_F(VboxSnapshot, FailedListingIsReturned) {
    runner.expect(list(), vbox_sample("40-showvminfo-unknown-vm-5.2-linux.txt"));
    EXPECT_EQ(static_cast<int>(0x80BB0001u), logged([&] { return vm.cleanup_snapshots(false); }));
    EXPECT_NE(std::string::npos, log.find(" Error in enumerate snapshot(s) for VM: "));
    // The listing is scripted again for the second cleanup, which deletes all and therefore must
    // stay silent about the same failure.
    runner.expect(list(), vbox_sample("40-showvminfo-unknown-vm-5.2-linux.txt"));
    logged([&] { return vm.cleanup_snapshots(true); });
    EXPECT_EQ(std::string::npos, log.find("Error in"));
}

TEST_F(VboxSnapshot, Restore) {
    runner.expect({"snapshot", name, "restorecurrent"}, vbox_sample("56-snapshot-restore-old-format.txt"));
    EXPECT_EQ(0, logged([&] { return vm.restore_snapshot(); }));
    EXPECT_NE(std::string::npos, log.find(" Restore from previously saved snapshot.\n"));
    EXPECT_NE(std::string::npos, log.find(" Restore completed.\n"));

    // The same VM restores a second time, now with a refusal, so the log must lack the completion
    // line that the first call wrote.
    runner.expect({"snapshot", name, "restorecurrent"}, "error (0x80004005)\n");
    EXPECT_EQ(static_cast<int>(0x80004005u), logged([&] { return vm.restore_snapshot(); }));
    EXPECT_EQ(std::string::npos, log.find("Restore completed"));
    // One call belongs to the successful restore and one to the failed one.
    EXPECT_EQ(2u, runner.calls.size());  // not retried
}

TEST_F(VboxSnapshot, TakeKilledBySignalIsNoCheckpoint) {
    // The output stops in mid-progress and holds no result code, so only the signal shows that the
    // take failed.
    runner.expect({"snapshot", name, "take", "zelto_60"}, "0%...10%...", -1).result.exit_signal = 9;
    EXPECT_EQ(ERR_COMMAND_FAILED, logged([&] { return vm.create_snapshot(60); }));
    EXPECT_EQ(6, runner.count({"snapshot", name, "take", "zelto_60"}));  // retried like any failure
    EXPECT_EQ(std::string::npos, log.find("Checkpoint completed"));
    EXPECT_TRUE(runner.calls_of("snapshot").size() == 6u);  // nothing listed, nothing deleted
}

TEST_F(VboxSnapshot, RestoreWithoutSnapshotIsAFailure) {
    // The checkpoint promised a snapshot; a cold boot would count the earlier time as done.
    runner.expect({"snapshot", name, "restorecurrent"}, vbox_sample("50-snapshot-list-none-6.0.12-win.txt"))
        .result.exit_status = 1;
    // The same text and exit status count as a good answer when snapshots are listed; for a
    // restore they must stay a failure.
    EXPECT_EQ(ERR_COMMAND_FAILED, logged([&] { return vm.restore_snapshot(); }));
    EXPECT_EQ(std::string::npos, log.find("Restore completed"));
}

TEST_F(VboxSnapshot, TakeGivesTheUuidTheToolPrinted) {
    struct CASE {
        std::string answer;
        std::string uuid;
    } cases[] = {
        {vbox_sample("51-snapshot-take-6.0.12-win.txt"), "31863d6f-8d58-4d58-aa2e-01aed147602c"},
        // Older releases print only the progress.
        {"0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", ""},
    };
    for (auto& c : cases) {
        runner.entries.clear();
        runner.expect({"snapshot", name, "take", "zelto_60"}, c.answer);
        // A non-empty start value shows that the take clears the string when the tool prints no
        // UUID, instead of leaving an old one that a later cleanup would trust.
        std::string uuid = "stale";
        EXPECT_EQ(0, logged([&] { return vm.take_snapshot(60, uuid); }));
        EXPECT_EQ(c.uuid, uuid) << c.answer;
    }
}

// The older snapshot (zelto_600) is still marked current, as VirtualBox lists it when it could
// not record the new one as current on a full disk.
const char* const STALE_MARKER =
    "   Name: zelto_600 (UUID: 11111111-1111-1111-1111-111111111111) *\n"
    "      Name: zelto_1200 (UUID: 22222222-2222-2222-2222-222222222222)\n";

// After a checkpoint the snapshot the new file describes stays, whatever the marker says.
TEST_F(VboxSnapshot, CleanupAfterACheckpointKeepsTheNewSnapshotNotTheMarkedOne) {
    // An empty keep_uuid makes the name decide. In the first case 2222... is kept by UUID and
    // 1111... is deleted although it carries the marker. When the kept snapshot is missing, or two
    // lines share its name, the choice is unclear and nothing is deleted.
    struct CASE {
        const char* what;
        std::string listing, keep_uuid, keep_name;
        std::vector<std::string> deleted;
    } cases[] = {
        {"by its UUID", STALE_MARKER, "22222222-2222-2222-2222-222222222222", "zelto_1200",
         {"11111111-1111-1111-1111-111111111111"}},
        {"by its name, from a release that prints no UUID", STALE_MARKER, "", "zelto_1200",
         {"11111111-1111-1111-1111-111111111111"}},
        {"not listed at all", STALE_MARKER, "33333333-3333-3333-3333-333333333333", "zelto_1800", {}},
        {"its name twice", std::string(STALE_MARKER) +
                               "         Name: zelto_1200 (UUID: 33333333-3333-3333-3333-333333333333)\n",
         "", "zelto_1200", {}},
    };
    for (auto& c : cases) {
        runner.calls.clear();
        runner.entries.clear();
        log.clear();
        runner.expect(list(), c.listing);
        EXPECT_EQ(0, logged([&] { return vm.cleanup_snapshots(false, c.keep_uuid, c.keep_name); }))
            << c.what;
        std::vector<std::string> deleted;
        for (auto& call : runner.calls) {
            if (call.size() > 3 && call[2] == "delete") deleted.push_back(call[3]);
        }
        EXPECT_EQ(c.deleted, deleted) << c.what;
        // The notice and the deletions exclude each other: it must appear in the cases with no
        // deletion and in no other.
        EXPECT_EQ(c.deleted.empty(),
                  log.find(" The new snapshot is not in VirtualBox's listing; older snapshots are "
                           "kept for now.\n") != std::string::npos)
            << c.what << log;
    }
}

// The snapshot whose file could not be written goes, and only it: never the one the listing
// marks current, which may be the one the old file describes.
TEST_F(VboxSnapshot, DiscardDeletesExactlyTheSnapshotJustTaken) {
    struct CASE {
        const char* what;
        std::string uuid;     // what the take printed
        std::string listing;  // empty: not asked for
        std::string deleted;  // empty: nothing
        int result;
    } cases[] = {
        {"the UUID the take printed", "22222222-2222-2222-2222-222222222222", "",
         "22222222-2222-2222-2222-222222222222", 0},
        {"its name, when the take printed none", "", STALE_MARKER,
         "22222222-2222-2222-2222-222222222222", 0},
        {"its name, not listed", "", ONE, "", ERR_NOT_FOUND},
        {"its name, listed twice", "",
         std::string(STALE_MARKER) + "   Name: zelto_1200 (UUID: 33333333-3333-3333-3333-333333333333)\n",
         "", ERR_NOT_FOUND},
    };
    for (auto& c : cases) {
        runner.calls.clear();
        runner.entries.clear();
        // A case without a listing gets no scripted answer, since a known UUID makes the listing
        // unnecessary; the count at the end of the loop confirms that none was asked for.
        if (!c.listing.empty()) runner.expect(list(), c.listing);
        // The time serves only to rebuild the name when uuid is empty: 1200.7 gives zelto_1200. If
        // that name is absent or listed twice, the result is ERR_NOT_FOUND rather than a guess.
        EXPECT_EQ(c.result, logged([&] { return vm.discard_snapshot(c.uuid, 1200.7); })) << c.what;
        std::vector<std::vector<std::string>> deletions;
        for (auto& call : runner.calls) {
            if (call.size() > 2 && call[2] == "delete") deletions.push_back(call);
        }
        if (c.deleted.empty()) {
            EXPECT_TRUE(deletions.empty()) << c.what;
        } else {
            // Comparing with a vector of one element also rules out a second deletion.
            EXPECT_EQ((std::vector<std::vector<std::string>>{del(c.deleted)}), deletions) << c.what;
        }
        EXPECT_EQ(c.listing.empty() ? 0 : 1, runner.count(list())) << c.what;
    }
}
