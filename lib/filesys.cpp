#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "error_numbers.h"
#include "util.h"

extern char** environ;

char zelto_failed_file[ZELTO_PATH_MAX];

namespace {

// A random fraction in [0, 1] for retry pauses, so two processes do not retry in step.
double random_fraction() { return double(rand()) / 2147483647; }

// At most 1023 bytes of the path, for messages elsewhere.
void record_failed_file(const char* path) {
    size_t n = strnlen(path, sizeof(zelto_failed_file) - 1);
    memcpy(zelto_failed_file, path, n);
    zelto_failed_file[n] = 0;
}

// The system's move utility, run directly: each path reaches it as exactly one argument, and
// a path beginning with "-" is given as "./-..." so that it cannot be taken for an option.
int run_move_utility(const char* old_path, const char* new_path) {
    std::string from = old_path[0] == '-' ? std::string("./") + old_path : old_path;
    std::string to = new_path[0] == '-' ? std::string("./") + new_path : new_path;
    const char* tool = access("/bin/mv", X_OK) == 0 ? "/bin/mv" : "/usr/bin/mv";
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>(from.c_str()),
                    const_cast<char*>(to.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) return ERR_RENAME;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    // rename() cannot cross file systems; the move utility copies in that case.
    return run_move_utility(old_path, new_path);
}

}  // namespace

bool is_dir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir_follow_symlinks(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_follow_symlinks(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool zelto_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool zelto_file_or_symlink_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

int file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st)) return ERR_NOT_FOUND;
    size = double(st.st_size);
    return 0;
}

namespace {

// open(2) flags for an fopen mode ("r", "rb", "w+", "a", ...); -1 for an unknown mode.
int open_flags_for(const char* mode) {
    int access = strchr(mode, '+') ? O_RDWR : 0;
    switch (mode[0]) {
        case 'r':
            return access ? access : O_RDONLY;
        case 'w':
            return (access ? access : O_WRONLY) | O_CREAT | O_TRUNC;
        case 'a':
            return (access ? access : O_WRONLY) | O_CREAT | O_APPEND;
    }
    return -1;
}

}  // namespace

int open_regular_file(const char* path, int flags, mode_t mode) {
    int fd;
    // O_NONBLOCK: a FIFO (or a link to one) under the expected name would block the open
    // until someone writes to it.
    do {
        fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

FILE* zelto_fopen(const char* path, const char* mode) {
    struct stat st;
    if (strchr(mode, 'r') && stat(path, &st)) return nullptr;
    int flags = open_flags_for(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    for (int retries = 0;; retries++) {
        // 0644 whatever the creation mask: nobody else may write the slot's files.
        int fd = open_regular_file(path, flags, 0644);
        if (fd >= 0) {
            FILE* f = fdopen(fd, mode);
            if (f) return f;
            int err = errno;
            close(fd);
            errno = err;
            return nullptr;
        }
        int err = errno;
        if (retries >= 5) return nullptr;
        zelto_sleep(random_fraction());
        errno = err;
        // Only an interrupted open is worth another attempt.
        if (err != EINTR) return nullptr;
    }
}

int zelto_delete_file(const char* path) {
    struct stat st;
    if (stat(path, &st)) return 0;
    if (unlink(path) == 0) return 0;
    // Another program (a virus scanner, an indexer) may hold the file for a moment.
    double first_failure = process_clock().now();
    for (;;) {
        zelto_sleep(random_fraction() * 2);
        if (unlink(path) == 0) return 0;
        if (process_clock().now() - first_failure > 5) break;
    }
    int err = errno;
    record_failed_file(path);
    errno = err;
    return ERR_UNLINK;
}

int zelto_copy(const char* src, const char* dst) {
    FILE* in = zelto_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = zelto_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static const size_t BLOCK = 65536;
    char* buf = static_cast<char*>(malloc(BLOCK));
    if (!buf) {
        retval = ERR_MALLOC;
    } else {
        for (;;) {
            size_t n = fread(buf, 1, BLOCK, in);
            if (n == 0) {
                if (ferror(in)) {
                    if (errno == EINTR) {
                        clearerr(in);
                        continue;
                    }
                    // A read error must not leave a short copy that looks complete.
                    retval = ERR_FREAD;
                }
                break;
            }
            if (fwrite(buf, 1, n, out) != n) {
                retval = ERR_FWRITE;
                break;
            }
        }
        free(buf);
    }
    fclose(in);
    // Buffered data is written at close; a full disk shows up only here.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
    struct stat st;
    if (lstat(src, &st) == 0) {
        int ignored = chown(dst, st.st_uid, st.st_gid);
        (void)ignored;
        // Without group and world write: the copy lands in the slot, whatever the source allowed.
        chmod(dst, st.st_mode & 07755);
    }
    return retval;
}

int zelto_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // chmod after mkdir instead of clearing the creation mask: the mask is process-wide, and
    // another thread creating a file meanwhile would get it world-writable.
    if (mkdir(path, 0771)) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

int zelto_rmdir(const char* path) { return rmdir(path) ? ERR_RMDIR : 0; }

int zelto_touch_file(const char* path) {
    if (zelto_file_exists(path)) return 0;
    FILE* f = zelto_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int zelto_truncate(const char* path, double size) {
    return truncate(path, off_t(size)) ? ERR_TRUNCATE : 0;
}

int zelto_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    return chown(path, uid_t(-1), gid) ? ERR_CHOWN : 0;
}

int zelto_getcwd(char* buf) {
    if (getcwd(buf, ZELTO_PATH_MAX)) return 0;
    buf[0] = 0;
    return ERR_NULL_POINTER;
}

int zelto_rename(const char* old_path, const char* new_path) {
    int retval = rename_once(old_path, new_path);
    if (!retval) return 0;
    double first_failure = process_clock().now();
    while (process_clock().now() - first_failure < 5) {
        zelto_sleep(random_fraction() * 2);
        retval = rename_once(old_path, new_path);
        if (!retval) break;
    }
    return retval;
}

int zelto_make_dirs(const char* dir, const char* filepath) {
    size_t dir_len = strlen(dir);
    if (dir_len + strlen(filepath) >= ZELTO_PATH_MAX) return ERR_BUFFER_OVERFLOW;
    char buf[ZELTO_PATH_MAX + 2];
    memcpy(buf, dir, dir_len + 1);
    const char* p = filepath;
    for (;;) {
        const char* q = strchr(p, '/');
        if (!q) return 0;
        size_t n = size_t(q - p);
        if (n) {
            size_t len = strlen(buf);
            buf[len] = '/';
            memcpy(buf + len + 1, p, n);
            buf[len + 1 + n] = 0;
            int retval = zelto_mkdir(buf);
            if (retval) return retval;
        }
        p = q + 1;
    }
}

DIR* dir_open(const char* path) { return opendir(path); }

void dir_close(DIR* dirp) {
    if (dirp) closedir(dirp);
}

int dir_scan(char* p, DIR* dirp, int p_len) {
    for (;;) {
        struct dirent* e = readdir(dirp);
        if (!e) return ERR_READDIR;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (p && p_len > 0) snprintf(p, size_t(p_len), "%s", e->d_name);
        return 0;
    }
}

bool is_dir_empty(const char* path) {
    DIR* dirp = dir_open(path);
    if (!dirp) return true;
    bool empty = dir_scan(nullptr, dirp, 0) != 0;
    dir_close(dirp);
    return empty;
}

int clean_out_dir(const char* path) {
    DIR* dirp = dir_open(path);
    if (!dirp) return 0;
    char name[ZELTO_PATH_MAX];
    char sub[2 * ZELTO_PATH_MAX + 2];
    int retval = 0;
    while (!retval && dir_scan(name, dirp, sizeof(name)) == 0) {
        snprintf(sub, sizeof(sub), "%s/%s", path, name);
        if (is_dir(sub)) {
            // lstat, so a link to a directory elsewhere is removed, never its target emptied.
            retval = clean_out_dir(sub);
            if (!retval) retval = zelto_rmdir(sub);
        } else if (is_symlink(sub)) {
            // zelto_delete_file follows links and would leave a dangling one in place.
            if (unlink(sub)) {
                record_failed_file(sub);
                retval = ERR_UNLINK;
            }
        } else {
            retval = zelto_delete_file(sub);
        }
    }
    dir_close(dirp);
    return retval;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dirp = dir_open(path);
    if (!dirp) return ERR_OPENDIR;
    char name[ZELTO_PATH_MAX];
    char sub[2 * ZELTO_PATH_MAX + 2];
    while (dir_scan(name, dirp, sizeof(name)) == 0) {
        snprintf(sub, sizeof(sub), "%s/%s", path, name);
        struct stat st;
        if (lstat(sub, &st)) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!recurse) continue;
            double x;
            if (dir_size(sub, x, true) == 0) size += x;
        } else if (S_ISREG(st.st_mode)) {
            size += double(st.st_size);
        }
    }
    dir_close(dirp);
    return 0;
}

int get_filesystem_info(double& total_space, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs)) {
        perror("statvfs");
        return ERR_STATFS;
    }
    double block = double(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total_space = double(fs.f_blocks) * block;
    free_space = double(fs.f_bavail) * block;
    return 0;
}

int relative_to_absolute(const char* relname, char* path) {
    if (relname[0] == '/') {
        // Prefixing the current directory to an absolute name would make a path that is not
        // there at all.
        snprintf(path, ZELTO_PATH_MAX, "%s", relname);
        return strlen(relname) >= ZELTO_PATH_MAX ? ERR_BUFFER_OVERFLOW : 0;
    }
    if (!getcwd(path, ZELTO_PATH_MAX)) {
        path[0] = 0;
        return ERR_NULL_POINTER;
    }
    if (relname[0]) {
        size_t len = strlen(path);
        int n = snprintf(path + len, ZELTO_PATH_MAX - len, "/%s", relname);
        if (n < 0 || size_t(n) >= ZELTO_PATH_MAX - len) return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

DirScanner::DirScanner(const std::string& path) : dir(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dir) closedir(dir);
}

bool DirScanner::scan(std::string& name) {
    if (!dir) return false;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

namespace {

// Whether the descriptor still is the file at `path`: a lock on a file that was deleted (or
// replaced) since it was opened keeps nobody else out.
bool same_file(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

int try_write_lock(int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int r;
    do {
        r = fcntl(fd, F_SETLK, &fl);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

int FILE_LOCK::lock(const char* filename) {
    // The holder deletes the file when it lets go, so a descriptor kept from a refused attempt
    // may name a file that is gone: lock what the path names now, however often it changes
    // under us (bounded: each round means another instance replaced the file meanwhile).
    for (int round = 0; round < 10; round++) {
        if (fd >= 0 && !same_file(fd, filename)) {
            close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // Close-on-exec: a child holding the descriptor would not hold the lock anyway. No
            // group write: whoever may open it for writing may lock the slot.
            fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return ERR_OPEN;
        }
        if (try_write_lock(fd) < 0) return ERR_FCNTL;
        if (same_file(fd, filename)) {
            locked = true;
            return 0;
        }
        // Locked a file that was deleted meanwhile; closing releases it.
    }
    return ERR_FCNTL;
}

int FILE_LOCK::unlock(const char* filename) {
    // Deleted while still locked: an instance waiting on the old file then finds that its
    // descriptor no longer names the path, and locks the path afresh instead.
    if (fd >= 0 && locked && same_file(fd, filename)) unlink(filename);
    if (fd >= 0) close(fd);
    fd = -1;
    locked = false;
    return 0;
}
