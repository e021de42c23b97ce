// GUEST_FILE: files the guest can write are read only as regular files reached without any
// symbolic link, never block, and are removed in place.
#include "guest_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "error_numbers.h"
#include "test_support.h"

// Checks GUEST_FILE on names planted under shared in a fresh slot, which becomes the current
// directory so that relative guest paths resolve there. A second temporary directory holds a file
// that planted links aim at. The tests place a regular file, link, FIFO or directory under a name,
// then open, read, create or remove it and compare the returned code. Where a link is involved,
// the host side is examined afterwards to show that nothing passed through it.
class GuestFile : public ::testing::Test {
protected:
    TEMP_DIR slot;
    TEMP_DIR host;  // stands for the rest of the host
    std::string old_cwd;

    void SetUp() override {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        ASSERT_EQ(0, chdir(slot.path().c_str()));
        ASSERT_EQ(0, mkdir("shared", 0755));
        write_text(host.file("secret"), "host data");
    }
    // Goes back while the fixture's members still exist, so the process does not stay inside this
    // test's slot.
    void TearDown() override { EXPECT_EQ(0, chdir(old_cwd.c_str())); }
};

TEST_F(GuestFile, ReadsARegularFileWholeWithinItsBound) {
    write_text("shared/t.xml", "<x>1</x>");
    GUEST_FILE f;
    ASSERT_EQ(0, f.open("shared/t.xml"));
    EXPECT_TRUE(f.is_regular());
    std::string text;
    EXPECT_EQ(0, f.read_all(text, 8));
    EXPECT_EQ("<x>1</x>", text);
    // One byte less than the 8-byte file: the call fails and clears the text of the earlier read
    // instead of leaving it or a cut-off document.
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, f.read_all(text, 7));
    EXPECT_EQ("", text);
}

TEST_F(GuestFile, ReadsOnlyTheTailWhenAsked) {
    write_text("shared/p.txt", "0123456789");
    GUEST_FILE f;
    ASSERT_EQ(0, f.open("shared/p.txt"));
    std::string text;
    EXPECT_EQ(0, f.read_tail(text, 4));
    EXPECT_EQ("6789", text);
    // A bound of 40 exceeds the 10 bytes there, so the tail is the whole file. The earlier tail
    // read does not shift this one.
    EXPECT_EQ(0, f.read_tail(text, 40));
    EXPECT_EQ("0123456789", text);
}

TEST_F(GuestFile, MissingFileOrDirectoryIsNotFound) {
    GUEST_FILE f;
    EXPECT_EQ(ERR_NOT_FOUND, f.open("shared/none"));
    EXPECT_EQ(ERR_NOT_FOUND, f.open("shared/sub/none"));
}

TEST_F(GuestFile, SymbolicLinkToAHostFileIsNotOpenedButCanBeRemoved) {
    ASSERT_EQ(0, symlink(host.file("secret").c_str(), "shared/t.xml"));
    GUEST_FILE f;
    EXPECT_EQ(ERR_FOPEN, f.open("shared/t.xml"));
    EXPECT_FALSE(f.is_regular());
    // Removal works after a refused open and takes away the link itself, not the file it points
    // to.
    EXPECT_EQ(0, f.remove());
    struct stat st;
    EXPECT_NE(0, lstat("shared/t.xml", &st));
    EXPECT_EQ("host data", read_text(host.file("secret")));
}

TEST_F(GuestFile, LinkedDirectoryOnTheWayIsNotFollowed) {
    ASSERT_EQ(0, symlink(host.path().c_str(), "shared/sub"));
    GUEST_FILE f;
    EXPECT_EQ(ERR_FOPEN, f.open("shared/sub/secret"));
    // Following the linked directory here would delete the host's file, so removal is refused too.
    EXPECT_EQ(ERR_UNLINK, f.remove());
    EXPECT_EQ("host data", read_text(host.file("secret")));
    // Creation through the link is refused as well.
    GUEST_FILE g;
    EXPECT_EQ(ERR_FOPEN, g.create("shared/sub/new", 0644));
    EXPECT_FALSE(file_present(host.file("new")));
}

TEST_F(GuestFile, FifoOpensWithoutBlockingAndIsNotRead) {
    ASSERT_EQ(0, mkfifo("shared/t.xml", 0644));
    GUEST_FILE f;
    // The FIFO has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(0, f.open("shared/t.xml"));
    EXPECT_FALSE(f.is_regular());
    std::string text;
    EXPECT_EQ(ERR_INVALID_PARAM, f.read_all(text, 100));
    EXPECT_EQ(ERR_INVALID_PARAM, f.read_tail(text, 32));
    EXPECT_EQ(0, f.remove());
}

TEST_F(GuestFile, DirectoryUnderTheNameIsNotARegularFile) {
    ASSERT_EQ(0, mkdir("shared/t.xml", 0755));
    GUEST_FILE f;
    ASSERT_EQ(0, f.open("shared/t.xml"));
    EXPECT_FALSE(f.is_regular());
    EXPECT_EQ(ERR_UNLINK, f.remove());
}

TEST_F(GuestFile, AbsolutePathIsOpened) {
    GUEST_FILE f;
    ASSERT_EQ(0, f.open(host.file("secret")));
    std::string text;
    EXPECT_EQ(0, f.read_all(text, 100));
    EXPECT_EQ("host data", text);
}

TEST_F(GuestFile, CreateRefusesAnyExistingNameIncludingADanglingLink) {
    ASSERT_EQ(0, symlink(host.file("planted").c_str(), "shared/in.txt"));
    GUEST_FILE f;
    EXPECT_EQ(ERR_FOPEN, f.create("shared/in.txt", 0644));
    // The link's target does not exist. A plain creating open would follow the link and make that
    // file on the host.
    EXPECT_EQ(EEXIST, f.error);
    EXPECT_FALSE(file_present(host.file("planted")));

    write_text("source", "content");
    GUEST_FILE g;
    ASSERT_EQ(0, g.create("shared/out.txt", 0644));
    int src = open("source", O_RDONLY);
    ASSERT_GE(src, 0);
    EXPECT_EQ(0, g.copy_from(src));
    close(src);
    // g is still open, so the bytes must be in the file once copy_from returns.
    EXPECT_EQ("content", read_text("shared/out.txt"));
}
