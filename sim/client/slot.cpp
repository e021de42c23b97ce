/*
 * Builds the slot directory a simulated run starts in, and rewrites files in it later on request.
 * prepare_slot works in a fixed order: directories, stale markers, init data, then the channel
 * file, and it stops at the first failure with a message in error. Text files go through
 * replace_file, while the channel file is unlinked and created anew. No state is kept between
 * calls.
 */
#include "slot.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_ipc.h"
#include "script.h"
#include "shmem.h"
#include "write_fully.h"

const char* const SLOT_MARKER_FILES[] = {"zelto_finish_called", "zelto_temporary_exit",
                                         "zelto_lockfile"};
// Must equal the number of names above: the header declares the array without a size, so other
// files can't compute it, and the marker loop in prepare_slot runs up to it.
const int SLOT_MARKER_FILE_COUNT = 3;

namespace {

std::string system_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

// Tries mkdir on each prefix that ends before a slash, then on the whole path: "/a/b" gives "/a"
// and "/a/b". Starting at 1 leaves out the empty prefix before a leading slash.
bool make_dirs(const std::string& dir, std::string& error) {
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = system_error("can't create directory", part);
            return false;
        }
    }
    // mkdir also reports EEXIST for a regular file of that name, so only this check proves that
    // the result is a directory. It also turns away an empty dir, for which the loop does nothing.
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "slot " + dir + " is not a directory";
        return false;
    }
    return true;
}

bool remove_if_present(const std::string& path, std::string& error) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    error = system_error("can't remove", path);
    return false;
}

// Writes through a temporary file in the same directory so the program never reads half a
// file, also when the script rewrites it while the program runs.
bool replace_file(const std::string& path, const std::string& content, std::string& error) {
    std::string tmp = path + ".sim_tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = system_error("can't create", tmp);
        return false;
    }
    if (!write_fully(fd, content.data(), content.size())) {
        // The message is built before close and unlink, since either may overwrite errno.
        error = system_error("can't write", tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // Flushed before the rename, so the final name is not given to data that has yet to reach the
    // disk.
    if (fsync(fd) != 0) {
        error = system_error("can't sync", tmp);
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        error = system_error("can't rename onto", path);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool read_whole(const std::string& path, std::string& out, std::string& error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        error = system_error("can't open", path);
        return false;
    }
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) error = system_error("can't read", path);
    return ok;
}

// A fresh file: an application of an earlier run that still maps the old one keeps its own
// copy and cannot disturb this run's channels.
bool create_block_file(const std::string& path, long size, SHARED_BLOCK*& block,
                       std::string& error) {
    if (!remove_if_present(path, error)) return false;
    if (size >= SHARED_BLOCK_SIZE) {
        void* p = nullptr;
        if (create_shmem_mmap(path.c_str(), static_cast<size_t>(size), &p) != 0 || !p) {
            error = system_error("can't create and map", path);
            return false;
        }
        block = static_cast<SHARED_BLOCK*>(p);
        APP_CLIENT_SHM shm;
        shm.block = block;
        shm.reset_msgs();
        return true;
    }
    // Too small to carry the channels: created only so that attaching it can be tried.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    // A size of 100 gives a file of 100 bytes and success with block still null. A negative size
    // makes ftruncate fail and ends here.
    if (fd < 0 || ftruncate(fd, size) != 0) {
        error = system_error("can't create", path);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

std::string slot_path(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

bool write_slot_init_data(const std::string& dir, const APP_INIT_DATA& aid, std::string& error) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    if (!mem) {
        error = std::string("can't format init data: ") + strerror(errno);
        return false;
    }
    write_init_data_file(mem, aid);
    // The stream guarantees buf and len only after a flush or close, so they are read after
    // fclose. The buffer is the caller's to free.
    fclose(mem);
    std::string text(buf, len);
    free(buf);
    return replace_file(slot_path(dir, INIT_DATA_FILE), text, error);
}

bool write_slot_file(const std::string& dir, const std::string& name, const std::string& content,
                     std::string& error) {
    if (!is_plain_slot_path(name)) {
        error = "not a plain path inside the slot: " + name;
        return false;
    }
    return replace_file(slot_path(dir, name), content, error);
}

bool prepare_slot(const SLOT_OPTIONS& opt, const APP_INIT_DATA& aid, SHARED_BLOCK*& block,
                  std::vector<std::string>& removed, std::string& error) {
    // Cleared first, so a failure, or a success without a mapped block, leaves the caller with
    // null.
    block = nullptr;
    if (!make_dirs(opt.dir, error)) return false;
    if (!opt.keep_markers) {
        for (int i = 0; i < SLOT_MARKER_FILE_COUNT; i++) {
            std::string name = SLOT_MARKER_FILES[i];
            // A lock file is the running program's business, even a stale one.
            if (name == "zelto_lockfile") continue;
            std::string path = slot_path(opt.dir, name);
            // remove_if_present also succeeds for a missing file, so without this test removed
            // would list files that were never there.
            if (access(path.c_str(), F_OK) != 0) continue;
            if (!remove_if_present(path, error)) return false;
            removed.push_back(name);
        }
    }
    std::string init_path = slot_path(opt.dir, INIT_DATA_FILE);
    // A given copy wins over write_init_data, even when that is false, and is not parsed.
    if (!opt.init_data_copy.empty()) {
        std::string text;
        if (!read_whole(opt.init_data_copy, text, error)) return false;
        if (!replace_file(init_path, text, error)) return false;
    } else if (opt.write_init_data) {
        if (!write_slot_init_data(opt.dir, aid, error)) return false;
    } else if (!remove_if_present(init_path, error)) {
        return false;
    }
    std::string mmap_path = slot_path(opt.dir, MMAPPED_FILE_NAME);
    if (!opt.create_mmap) return remove_if_present(mmap_path, error);
    return create_block_file(mmap_path, opt.mmap_size, block, error);
}
