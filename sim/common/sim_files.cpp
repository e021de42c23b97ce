/*
 * Wraps POSIX calls for reading and replacing whole files, examining and splitting paths, and
 * locking a home directory. Files are replaced through write_file_atomic(), so a reader that takes
 * no lock sees the old or the new contents, not a mixture. The state kept between calls is lock_fd
 * and lock_depth, which the HOME_LOCK objects of a process share so that locks can nest.
 */
#include "sim_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_text.h"

namespace sim {

namespace {

bool write_bytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_all(int fd, const std::string& data) { return write_bytes(fd, data.data(), data.size()); }

bool read_file(const std::string& path, std::string& content, size_t limit) {
    // Cleared before the open, so a missing file leaves an empty string and not the caller's old
    // text.
    content.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        // A block can overshoot the limit: with 4096, a first read of 65536 bytes is cut back to
        // 4096. Stopping at the limit still counts as success.
        if (content.size() >= limit) {
            content.resize(limit);
            break;
        }
    }
    close(fd);
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& content) {
    // The temporary file sits beside the target because rename can't cross file systems. The
    // process id keeps processes apart, but not two threads writing the same path.
    std::string tmp = dir_name(path) + "/." + base_name(path) + format(".tmp%d", static_cast<int>(getpid()));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_bytes(fd, content.data(), content.size());
    if (ok) ok = fsync(fd) == 0;
    // close can report a late write error, so its result counts before the rename. It also runs
    // after a failed write, to free the descriptor.
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool append_file(const std::string& path, const std::string& content) {
    // O_APPEND puts each write at the current end of the file, even when another process has
    // appended in the meantime.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write_bytes(fd, content.data(), content.size());
    if (close(fd) != 0) ok = false;
    return ok;
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = dir_name(path);
    // The parent's result is ignored because the mkdir below fails anyway when the parent is
    // missing.
    if (parent != path && !parent.empty()) make_dirs(parent);
    // EEXIST is accepted since another process may have made the directory after the check above;
    // the last line rejects a plain file of that name.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return is_directory(path);
}

bool path_exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling link exists here, while the stat-based checks
    // below say false for it.
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

// rmdir refuses a directory that has entries, which serves as the emptiness test.
void remove_dir_if_empty(const std::string& path) { rmdir(path.c_str()); }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::string content;
    if (!read_file(from, content)) return false;
    return write_file_atomic(to, content);
}

// "file" gives ".", "/file" gives "/", and "/a/b" gives "/a".
std::string dir_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the text alone, so the path need not exist and links are not resolved: "/a/./b/../c"
// becomes "/a/c". A ".." at the root is dropped. If getcwd fails, the path comes back unchanged.
std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return path;
        full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    for (const std::string& p : split(full, '/')) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    return "/" + join(parts, "/");
}

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    // readlink adds no terminator; the size passed above leaves room for this one.
    buf[n] = 0;
    return dir_name(buf);
}

namespace {
int lock_fd = -1;
int lock_depth = 0;
}  // namespace

HOME_LOCK::HOME_LOCK(const std::string& home) {
    // Record locks belong to the process, and closing any descriptor of the file drops them. A
    // nested lock therefore only counts and doesn't open the file again.
    if (lock_depth > 0) {
        lock_depth++;
        ok = true;
        return;
    }
    make_dirs(home);
    int fd = open((home + "/sim-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    // l_start and l_len stay 0, which locks the whole file.
    fl.l_whence = SEEK_SET;
    // Waits until the other holder lets go. A signal ends the wait with EINTR and it starts again;
    // other errors return without setting `ok`.
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            close(fd);
            return;
        }
    }
    lock_fd = fd;
    lock_depth = 1;
    ok = true;
}

HOME_LOCK::~HOME_LOCK() {
    // A lock that was not obtained was never counted, so it must not lower the depth.
    if (!ok) return;
    if (--lock_depth == 0) {
        close(lock_fd);  // releases the record lock
        lock_fd = -1;
    }
}

}  // namespace sim
