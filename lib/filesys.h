// File-system utilities: thin wrappers over the POSIX file calls with the retries, permissions
// and descriptor flags a job under the client needs.
//
// Results: int functions return 0 or a negative error code (error_numbers.h) and leave errno as
// the failing call set it; bool functions are plain tests. Nothing here prints, except
// get_filesystem_info on failure. Path buffers are 1024 bytes (ZELTO_PATH_MAX).
// Threads: everything may be called from any thread; the only shared state is
// zelto_failed_file, which the last failing deletion overwrites. FILE_LOCK is between
// processes, not threads. Waits (retries) go through the process clock (clock.h).
#ifndef HAVREL_LIB_FILESYS_H
#define HAVREL_LIB_FILESYS_H

#include <dirent.h>
#include <sys/types.h>
#include <stdio.h>

#include <string>

#define ZELTO_PATH_MAX 1024

// The path of the last file zelto_delete_file failed to delete (for messages elsewhere).
extern char zelto_failed_file[ZELTO_PATH_MAX];

// lstat: a symbolic link is neither a directory nor a regular file here.
bool is_dir(const char* path);
bool is_file(const char* path);
bool is_symlink(const char* path);
// stat: links are followed.
bool is_dir_follow_symlinks(const char* path);
bool is_file_follow_symlinks(const char* path);
// stat succeeds (a link is followed; a dangling link does not exist).
bool zelto_file_exists(const char* path);
// lstat succeeds (a dangling link exists).
bool zelto_file_or_symlink_exists(const char* path);
// Size in bytes; ERR_NOT_FOUND when stat fails (size then unchanged).
int file_size(const char* path, double& size);

// open(2) of a regular file only, with close-on-exec, never blocking in the open (a FIFO or a
// device behind the name, perhaps through a link, is refused: errno EINVAL, or EISDIR for a
// directory); the descriptor is blocking again on return. `mode` applies when O_CREAT creates
// the file (less the creation mask). Returns the descriptor or -1 with errno.
int open_regular_file(const char* path, int flags, mode_t mode);

// fopen with close-on-exec on a regular file only (open_regular_file); files it creates get
// mode 0644 whatever the creation mask. A reading mode on a missing file returns null at once.
// A failed open is followed by a random pause of 0 to 1 s and retried only when it was
// interrupted (EINTR); at most 6 attempts. The caller owns and fcloses the stream.
FILE* zelto_fopen(const char* path, const char* mode);
// 0 when the file is gone (or never existed). A failed unlink is retried with random pauses of
// 0 to 2 s for about 5 seconds; then the path goes into zelto_failed_file and ERR_UNLINK.
int zelto_delete_file(const char* path);
// Copies the content (65536-byte blocks), then gives the destination the source's owner, group
// and permission bits less group and world write (failures of those ignored). ERR_FOPEN when either file cannot be
// opened; ERR_FREAD or ERR_FWRITE when reading or writing (including the final flush) fails.
// Not atomic: a reader of the destination may see a partial file.
int zelto_copy(const char* src, const char* dst);
// 0 when the path already is a directory (its mode untouched); otherwise creates it with mode
// 0771 whatever the process's creation mask; ERR_MKDIR on failure.
int zelto_mkdir(const char* path);
// rmdir; ERR_RMDIR.
int zelto_rmdir(const char* path);
// 0 when the file exists, else creates it empty; -1 when that fails.
int zelto_touch_file(const char* path);
// truncate to `size` bytes; ERR_TRUNCATE.
int zelto_truncate(const char* path, double size);
// Changes only the group (nothing for group 0); ERR_CHOWN.
int zelto_chown(const char* path, gid_t gid);
// getcwd into buf (at least 1024 bytes); 0, or ERR_NULL_POINTER when getcwd fails.
int zelto_getcwd(char* buf);
// rename; when that fails, the system's move utility run directly (no shell) with the two
// paths as its two arguments. Failed attempts are repeated after random pauses of 0 to 2 s
// until 5 s have passed since the first failure. 0 or ERR_RENAME.
int zelto_rename(const char* old_path, const char* new_path);
// Creates under `dir` every directory of the relative file path but its last component, one
// level at a time (zelto_mkdir), stopping at the first error. ERR_BUFFER_OVERFLOW when the two
// lengths add up to 1024 or more.
int zelto_make_dirs(const char* dir, const char* filepath);
// Empties `path` recursively (sub-directories emptied and removed, files deleted with
// zelto_delete_file); the first deletion error is returned. 0 when it cannot be opened.
int clean_out_dir(const char* path);
// Sum of regular-file sizes (lstat; links count nothing), recursing when asked. ERR_OPENDIR
// (size 0) when the directory cannot be opened.
int dir_size(const char* path, double& size, bool recurse = true);
// statfs: total bytes and bytes available to unprivileged users. ERR_STATFS (after perror
// "statvfs") on failure.
int get_filesystem_info(double& total_space, double& free_space, const char* path = ".");
// The current directory, and "/" + relname when relname is not empty, into path (capacity
// ZELTO_PATH_MAX). An absolute relname is copied as it is. 0, ERR_NULL_POINTER when getcwd
// fails (path then empty), ERR_BUFFER_OVERFLOW when the result was cut.
int relative_to_absolute(const char* relname, char* path);

// Directory streams: opendir / closedir (null-safe).
DIR* dir_open(const char* path);
void dir_close(DIR* dirp);
// The next entry other than "." and ".." (hidden ones included), copied (bounded, zero-
// terminated) into p when p is not null. 0, or ERR_READDIR at the end.
int dir_scan(char* p, DIR* dirp, int p_len);
// true when the directory cannot be opened or holds nothing but "." and "..".
bool is_dir_empty(const char* path);

// Iterates over one directory, skipping every entry whose name begins with "." (so hidden
// files as well as "." and ".."). Owns its stream; not copyable.
class DirScanner {
public:
    DIR* dir;  // null when opening failed
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // The next name; false at the end (or when the directory could not be opened).
    bool scan(std::string& name);
};

// Advisory lock over a whole file (fcntl write lock, not waiting), between processes.
// States: fd -1 → descriptor open but not locked (after a refused lock) → locked → unlocked.
// The operating system releases the lock when the process ends.
class FILE_LOCK {
public:
    int fd;       // the open lock file, -1 when none
    bool locked;  // true while the lock is held
    FILE_LOCK();
    ~FILE_LOCK();  // closes fd (releasing the lock) but leaves the file
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;
    // Opens (creating, mode 0644) the file unless a descriptor on the file the path names now
    // is already open, then takes the lock, and keeps it only when the descriptor and the path
    // still are the same file afterwards (else it opens the path again). 0; ERR_OPEN when the
    // file cannot be opened; ERR_FCNTL when another process holds the lock (the descriptor
    // stays open for a later retry).
    int lock(const char* filename);
    // Deletes the file while still holding the lock (only when the path still names the
    // locked file), then closes the descriptor, releasing the lock. Returns 0.
    int unlock(const char* filename);
};

#endif
