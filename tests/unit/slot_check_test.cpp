// Whether a slot can be written: a file of the process's own made and removed there.
#include "slot_check.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

int entries_in(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

TEST(SlotCheck, WritableSlotIsLeftAsItWas) {
    TEMP_DIR slot;
    write_text(slot.file("vm_image.vdi"), "disk\n");
    EXPECT_EQ(0, slot_write_error(slot.path()));
    EXPECT_EQ(1, entries_in(slot.path()));
}

TEST(SlotCheck, MissingDirectoryAndAFileInsteadOfOneAreErrors) {
    TEMP_DIR base;
    EXPECT_EQ(ENOENT, slot_write_error(base.file("missing")));
    write_text(base.file("plain"), "");
    EXPECT_EQ(ENOTDIR, slot_write_error(base.file("plain")));
}

// Permission bits stop everyone but root; root is stopped by a file system mounted read-only
// only, which a test cannot make here.
TEST(SlotCheck, DirectoryWithoutWritePermissionIsAnError) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop root";
    TEMP_DIR base;
    std::string slot = base.file("slot");
    ASSERT_EQ(0, mkdir(slot.c_str(), 0555));
    EXPECT_EQ(EACCES, slot_write_error(slot));
    chmod(slot.c_str(), 0755);
}

}  // namespace
