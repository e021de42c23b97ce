// The shared-memory message block between the client and the application: eight one-slot
// mailboxes (MSG_CHANNEL) of 1024 bytes each, laid out back to back in an 8192-byte
// SHARED_BLOCK, and the functions that attach, detach, create and remove that memory, either a
// memory-mapped file ("zelto_mmap_file" in the slot directory) or a System V segment.
//
// The layout is a wire format shared with the client: channel n starts at byte n * 1024.
//
// Threads and processes: each channel has exactly one writer and one reader, in different
// processes. The channel operations take no lock and never block. The full flag is accessed
// atomically with acquire/release ordering, so the text written before the flag is set (or
// copied before it is cleared) is complete when the other process sees the flag change.
#ifndef HAVREL_LIB_SHMEM_H
#define HAVREL_LIB_SHMEM_H

#include <sys/types.h>

#include <cstddef>

// Bytes of one mailbox; byte 0 is the full flag, the text follows.
constexpr int MSG_CHANNEL_SIZE = 1024;
// Room for the text and its terminating zero (bytes 1 to 1023).
constexpr int MSG_CHANNEL_TEXT_SIZE = MSG_CHANNEL_SIZE - 1;
// Longest text a channel carries; longer texts are cut to this many characters.
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_TEXT_SIZE - 1;

struct MSG_CHANNEL {
    // buf[0]: full flag (0 empty, non-zero a message is waiting); buf[1..]: the text.
    char buf[MSG_CHANNEL_SIZE];

    // Reader side. If a message is waiting, copies its text into `msg` (which must hold
    // MSG_CHANNEL_TEXT_SIZE = 1023 bytes; at most 1022 characters and a zero are stored),
    // marks the channel empty and returns true. Otherwise returns false and leaves `msg`
    // untouched.
    bool get_msg(char* msg);
    // Writer side. If the channel is empty, copies `msg` (cut to 1022 characters), marks the
    // channel full and returns true. If the previous message has not been taken, writes
    // nothing and returns false.
    bool send_msg(const char* msg);
    // Writer side: like send_msg, but whether or not a message was waiting (it is lost).
    void send_msg_overwrite(const char* msg);
    // Whether a message is waiting (the full flag).
    bool has_msg() const;
};

// The whole block. Directions are as seen from the application.
struct SHARED_BLOCK {
    MSG_CHANNEL control_request;   // 0: client -> application
    MSG_CHANNEL control_reply;     // 1: application -> client (unused)
    MSG_CHANNEL graphics_request;  // 2: client -> application (unused)
    MSG_CHANNEL graphics_reply;    // 3: application -> client
    MSG_CHANNEL heartbeat;         // 4: client -> application
    MSG_CHANNEL app_status;        // 5: application -> client
    MSG_CHANNEL trickle_up;        // 6: application -> client
    MSG_CHANNEL trickle_down;      // 7: client -> application
};

// Bytes of the whole block; a file or segment must be at least this large to be attached.
constexpr int SHARED_BLOCK_SIZE = 8 * MSG_CHANNEL_SIZE;

static_assert(sizeof(MSG_CHANNEL) == 1024, "a channel is exactly 1024 bytes");
static_assert(sizeof(SHARED_BLOCK) == 8192, "the block is exactly 8192 bytes");
static_assert(offsetof(SHARED_BLOCK, control_request) == 0 * 1024, "channel 0 offset");
static_assert(offsetof(SHARED_BLOCK, control_reply) == 1 * 1024, "channel 1 offset");
static_assert(offsetof(SHARED_BLOCK, graphics_request) == 2 * 1024, "channel 2 offset");
static_assert(offsetof(SHARED_BLOCK, graphics_reply) == 3 * 1024, "channel 3 offset");
static_assert(offsetof(SHARED_BLOCK, heartbeat) == 4 * 1024, "channel 4 offset");
static_assert(offsetof(SHARED_BLOCK, app_status) == 5 * 1024, "channel 5 offset");
static_assert(offsetof(SHARED_BLOCK, trickle_up) == 6 * 1024, "channel 6 offset");
static_assert(offsetof(SHARED_BLOCK, trickle_down) == 7 * 1024, "channel 7 offset");

// The application's handle on the block. `block` points into the mapped memory (not owned:
// nobody unmaps it while the process runs); null until attached.
class APP_CLIENT_SHM {
  public:
    SHARED_BLOCK* block;

    APP_CLIENT_SHM() : block(nullptr) {}
    // Sets all 8192 bytes of the block to zero: every channel empty. Only safe while neither
    // side is using the channels. Does nothing without a block.
    void reset_msgs();
};

// Attaching and detaching. Results: 0, or a negative error code (error_numbers.h).

// Maps the whole file at `path` shared, readable and writable, and stores the address in *pp
// (null on failure). ERR_SHMGET when the file cannot be opened, its size cannot be read, or it
// is smaller than the 8192-byte block (a smaller mapping would fault on first use), or mmap
// fails. The descriptor is closed; the mapping stays until detach_shmem_mmap.
int attach_shmem_mmap(const char* path, void** pp);
// Attaches the existing System V segment with `key`; it must hold at least the 8192-byte
// block. ERR_SHMGET (after perror "shmget in attach_shmem") when there is no such segment or
// it is too small; ERR_SHMAT (after perror "shmat") when attaching fails.
int attach_shmem(int key, void** pp);
// munmap / shmdt; the system call's result (0, or -1 with errno).
int detach_shmem_mmap(void* p, size_t size);
int detach_shmem(void* p);

// Client side (this program does not call them; the client simulator and tests do).

// Opens or creates `path` (mode 0660, less the umask), extends it with one zero byte at
// size - 1 when it is shorter than `size` (existing content is kept), and maps `size` bytes
// shared. ERR_SHMGET with *pp null on any failure, also for size 0.
int create_shmem_mmap(const char* path, size_t size, void** pp);
// Nothing to remove for a mapped file: returns 0.
int destroy_shmem_mmap(int key);
// Creates the System V segment (mode 0660, else 0600), gives it group `gid` when that is
// non-zero, and attaches it (attach_shmem). ERR_SHMGET on failure, with perror lines and
// "shmem size: %d" on stderr.
int create_shmem(int key, int size, gid_t gid, void** pp);
// Removes the segment with `key`. 0 also when there is none; ERR_SHMCTL when removing fails.
int destroy_shmem(int key);
// Prints "shmem key: %x\t\tid: %d, size: %d, nattach: %d" to stderr. 0, or ERR_SHMGET when
// there is no segment with `key`.
int print_shmem_info(int key);

#endif
