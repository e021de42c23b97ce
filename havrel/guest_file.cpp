/*
 * Opens, creates, reads and removes files through directory handles, so that a symbolic link
 * inside a relative path is refused instead of followed. open and create first call open_parent,
 * which leaves the parent directory in dir_fd and the last name in leaf; the file then goes into
 * fd and its fstat data into info. The readers rely on info and remove relies on dir_fd and leaf,
 * so they need such a call before them. A system call whose failure ends a method leaves its errno
 * in error.
 */
#include "guest_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "error_numbers.h"

namespace {

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dir_fd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int open_failure(int err) { return err == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN; }

}  // namespace

GUEST_FILE::~GUEST_FILE() { close_all(); }

// Setting both to -1 keeps a second call, such as the destructor's, from closing a descriptor
// twice. error is left alone, because open_parent still reads it after this call.
void GUEST_FILE::close_all() {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
    fd = -1;
    dir_fd = -1;
}

int GUEST_FILE::open_parent(const std::string& path) {
    close_all();
    error = 0;
    info = {};
    size_t slash = path.rfind('/');
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty()) {
        error = EISDIR;
        return ERR_FOPEN;
    }
    // The trailing slash stays: "out/log/a.txt" gives "out/log/" and leaf "a.txt". The search in
    // the loop below therefore finds a slash each time, and "/a.txt" still yields the directory
    // "/".
    std::string dirs = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    if (!dirs.empty() && dirs[0] == '/') {
        // The project named this place; links above it (such as /var on some systems) are
        // the host's own.
        dir_fd = open_retrying(AT_FDCWD, dirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) {
            error = errno;
            return open_failure(error);
        }
        return 0;
    }
    dir_fd = open_retrying(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        error = errno;
        return ERR_FOPEN;
    }
    size_t start = 0;
    while (start < dirs.size()) {
        size_t end = dirs.find('/', start);
        std::string component = dirs.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // Each directory is opened relative to the one before it. O_NOFOLLOW makes a link in its
        // place fail, which the caller sees as ERR_FOPEN.
        int next = open_retrying(dir_fd, component.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            error = errno;
            close_all();
            return open_failure(error);
        }
        ::close(dir_fd);
        dir_fd = next;
    }
    return 0;
}

int GUEST_FILE::open(const std::string& path) {
    int r = open_parent(path);
    if (r) return r;
    // O_NONBLOCK: a FIFO planted under the expected name must not stop the loop.
    fd = open_retrying(dir_fd, leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // dir_fd stays open on failure, so remove can still delete the name, for instance a link that
    // was refused here.
    if (fd < 0) {
        error = errno;
        return open_failure(error);
    }
    if (fstat(fd, &info) != 0) {
        error = errno;
        ::close(fd);
        fd = -1;
        return ERR_FOPEN;
    }
    return 0;
}

int GUEST_FILE::create(const std::string& path, mode_t mode) {
    int r = open_parent(path);
    if (r) return r;
    // O_EXCL also refuses a symbolic link, dangling or not, in the file's place.
    fd = open_retrying(dir_fd, leaf.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
        return ERR_FOPEN;
    }
    // Not fatal: the file can still be written, but with info zeroed is_regular answers false.
    if (fstat(fd, &info) != 0) info = {};
    return 0;
}

// Copies from src_fd's current position to its end. An error midway leaves the part already
// written in the file.
int GUEST_FILE::copy_from(int src_fd) {
    char buf[65536];
    while (true) {
        ssize_t n = read(src_fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return ERR_FREAD;
        }
        if (n == 0) return 0;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return ERR_FWRITE;
            }
            done += w;
        }
    }
}

// Acts on the open file, so the umask that applies to the mode given to create has no effect here.
int GUEST_FILE::set_mode(mode_t mode) {
    if (fchmod(fd, mode) != 0) {
        error = errno;
        return -1;
    }
    return 0;
}

bool GUEST_FILE::is_regular() const { return fd >= 0 && S_ISREG(info.st_mode); }

// Reads at most limit bytes from offset; more tells whether the file went on. With limit 100 the
// first read asks for 101 bytes: if all arrive, out is cut to 100 and more is set; if exactly 100
// arrive, the next read asks for 1, gets none, and more stays false.
int GUEST_FILE::read_from(off_t offset, size_t limit, std::string& out, bool& more) {
    out.clear();
    more = false;
    char buf[65536];
    while (true) {
        // One byte beyond the limit tells a file that grew past it since fstat.
        size_t want = limit + 1 - out.size();
        if (want > sizeof(buf)) want = sizeof(buf);
        ssize_t n = pread(fd, buf, want, offset + static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            out.clear();
            return ERR_FREAD;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) {
            out.resize(limit);
            more = true;
            return 0;
        }
    }
}

int GUEST_FILE::read_all(std::string& out, size_t max_size) {
    out.clear();
    if (!is_regular()) return ERR_INVALID_PARAM;
    // The size seen at open refuses a large file before anything is read; more, below, catches one
    // that grew afterwards.
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > max_size) {
        return ERR_BUFFER_OVERFLOW;
    }
    bool more = false;
    int r = read_from(0, max_size, out, more);
    if (r) return r;
    if (more) {
        out.clear();
        return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

int GUEST_FILE::read_tail(std::string& out, size_t tail) {
    out.clear();
    if (!is_regular()) return ERR_INVALID_PARAM;
    off_t size = info.st_size;
    // With size 1000 and tail 200 reading starts at 800; with size 150 it starts at 0. The size
    // dates from open, so once a longer file has grown, the result is no longer its very end.
    off_t offset = size > static_cast<off_t>(tail) ? size - static_cast<off_t>(tail) : 0;
    bool more = false;
    return read_from(offset, tail, out, more);
}

int GUEST_FILE::remove() {
    if (dir_fd < 0 || leaf.empty()) {
        error = EBADF;
        return ERR_UNLINK;
    }
    int r;
    do {
        r = unlinkat(dir_fd, leaf.c_str(), 0);
    } while (r != 0 && errno == EINTR);
    // A name that is already gone counts as removed.
    if (r != 0 && errno != ENOENT) {
        error = errno;
        return ERR_UNLINK;
    }
    return 0;
}
