// Files the guest can write (through the shared folder): trigger files and the progress file.
//
// The guest controls what these names are on the host: a symbolic link, a FIFO, a directory or
// a huge file. So a GUEST_FILE walks to the file one directory at a time without following
// symbolic links, opens it without following a link and without blocking, and reads it only
// when fstat says it is a regular file, with a size bound. Removal and creation go through the
// same directory handle, so a planted directory link cannot redirect them either.
//
// Relative paths (to the working directory) are walked component by component; for an
// absolute path (named by the project, not the guest) only the last component is protected.
//
// Ownership: the object owns its two descriptors (close-on-exec) and closes them when it is
// destroyed. One thread at a time.
#ifndef HAVREL_GUEST_FILE_H
#define HAVREL_GUEST_FILE_H

#include <stddef.h>
#include <sys/stat.h>

#include <string>

class GUEST_FILE {
public:
    GUEST_FILE() {}
    ~GUEST_FILE();
    GUEST_FILE(const GUEST_FILE&) = delete;
    GUEST_FILE& operator=(const GUEST_FILE&) = delete;

    // 0 when the file was opened (`info` then holds its fstat); ERR_NOT_FOUND when it, or a
    // directory on the way, does not exist; ERR_FOPEN when it cannot be opened, among others
    // because the file itself or a directory on the way is a symbolic link. `error` keeps the
    // errno of a failure.
    int open(const std::string& path);
    // Creates the file (with `mode`, less the umask) for writing, failing when anything at all,
    // a symbolic link included, already has its name: then ERR_FOPEN with `error` EEXIST.
    // Other results as open(). The directory walk is the same as open()'s.
    int create(const std::string& path, mode_t mode);
    // Copies everything readable from `src_fd` into the file made by create(). 0, or ERR_FREAD
    // or ERR_FWRITE with `error` set.
    int copy_from(int src_fd);
    // fchmod of the opened or created file: 0, or -1 with `error` set.
    int set_mode(mode_t mode);
    // Whether the opened file is a regular file.
    bool is_regular() const;
    // Whether open() reached the directory that holds the name (it does not when a directory
    // on the way is missing, a symbolic link or no directory).
    bool parent_reached() const { return dir_fd >= 0; }
    // Reads the whole file into `out`: 0; ERR_INVALID_PARAM when it is not a regular file;
    // ERR_BUFFER_OVERFLOW when it holds more than `max_size` bytes (nothing is kept);
    // ERR_FREAD when reading fails. `out` is empty on failure.
    int read_all(std::string& out, size_t max_size);
    // Reads the last `tail` bytes (the whole file when it is shorter). Results as read_all,
    // without the size bound.
    int read_tail(std::string& out, size_t tail);
    // Removes the name from its directory (the name itself, never what a link points to).
    // 0, or ERR_UNLINK with `error` set. Works also when open() found a link or a FIFO there,
    // as long as the directory was reached.
    int remove();

    struct stat info = {};
    int error = 0;

private:
    // Opens dir_fd on the directory that holds the last component of `path`; sets leaf.
    int open_parent(const std::string& path);
    int read_from(off_t offset, size_t limit, std::string& out, bool& more);
    void close_all();

    int dir_fd = -1;   // the directory holding the file
    int fd = -1;       // the file
    std::string leaf;  // its name in that directory
};

#endif
