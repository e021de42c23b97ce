// File helpers for the simulators: whole-file reads, atomic replacement, appends of one write,
// directories, and the process-wide lock on a VirtualBox home directory.
#ifndef SIM_COMMON_SIM_FILES_H
#define SIM_COMMON_SIM_FILES_H

#include <string>
#include <vector>

namespace sim {

// Writes all of `data` to `fd`, resuming after signals; false on an error.
bool write_all(int fd, const std::string& data);
// Reads the whole file (at most `limit` bytes); false when it cannot be opened.
bool read_file(const std::string& path, std::string& content, size_t limit = 64 << 20);
// Replaces `path` atomically: a temporary file in the same directory, fsync, rename.
bool write_file_atomic(const std::string& path, const std::string& content);
// Appends `content` in one write(2) with O_APPEND, so lines of concurrent writers never mix.
bool append_file(const std::string& path, const std::string& content);
// Creates the directory and its parents (mode 0755); true when it exists afterwards.
bool make_dirs(const std::string& path);
bool path_exists(const std::string& path);   // lstat succeeds
bool is_directory(const std::string& path);  // follows links
bool is_regular_file(const std::string& path);
long long file_size(const std::string& path);  // -1 when missing
bool remove_file(const std::string& path);
// Removes `path` when it is an empty directory.
void remove_dir_if_empty(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);  // names without . and ..
bool copy_file(const std::string& from, const std::string& to);  // atomic at the target
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// `path` made absolute against the working directory, with "." and ".." parts resolved
// textually (links are not followed), as VirtualBox stores media and settings paths.
std::string absolute_path(const std::string& path);
// The directory holding the running executable.
std::string self_dir();

// Exclusive lock of a VirtualBox home (the file "sim-lock" in it), held for a short read,
// modify, write of the state files. Re-entrant within a process: fcntl locks belong to the
// process and closing any descriptor of the file would drop them, so one descriptor is kept
// and only the outermost holder releases it. Not for use from several threads at once.
class HOME_LOCK {
public:
    explicit HOME_LOCK(const std::string& home);
    ~HOME_LOCK();
    HOME_LOCK(const HOME_LOCK&) = delete;
    HOME_LOCK& operator=(const HOME_LOCK&) = delete;
    bool held() const { return ok; }

private:
    bool ok = false;
};

}  // namespace sim

#endif
