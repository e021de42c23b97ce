#include "shmem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "error_numbers.h"

// The flag byte is shared with another process. Plain stores could be reordered with the
// text copy by the compiler or the CPU; acquire on every load and release on every store
// order the text before the flag on the writer side and after it on the reader side.
static char load_flag(const char* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
static void store_flag(char* flag, char value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

// The peer may have left the text unterminated; never read past the text area.
static void copy_text(char* dest, const char* src) {
    const void* end = memchr(src, 0, MSG_CHANNEL_MAX_TEXT);
    size_t n = end ? static_cast<const char*>(end) - src : MSG_CHANNEL_MAX_TEXT;
    memcpy(dest, src, n);
    dest[n] = 0;
}

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(&buf[0])) return false;
    copy_text(msg, buf + 1);
    store_flag(&buf[0], 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (load_flag(&buf[0])) return false;
    copy_text(buf + 1, msg);
    store_flag(&buf[0], 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_text(buf + 1, msg);
    store_flag(&buf[0], 1);
}

bool MSG_CHANNEL::has_msg() const { return load_flag(&buf[0]) != 0; }

void APP_CLIENT_SHM::reset_msgs() {
    if (block) memset(block, 0, sizeof(SHARED_BLOCK));
}

static int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open_retrying(path, O_RDWR, 0);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if (st.st_size < SHARED_BLOCK_SIZE) {
        // Touching a channel beyond the end of the file would end the process with SIGBUS.
        fprintf(stderr,
                "attach_shmem_mmap: %s holds %lld bytes, fewer than the %d of the message block\n",
                path, static_cast<long long>(st.st_size), SHARED_BLOCK_SIZE);
        close(fd);
        return ERR_SHMGET;
    }
    void* p =
        mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem(int key, void** pp) {
    // Asking for the block's size makes shmget refuse a segment too small to hold it.
    int id = shmget(key, SHARED_BLOCK_SIZE, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size); }

int detach_shmem(void* p) { return shmdt(p); }

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    // Group access is enough for a sandboxed application account; others get none.
    int fd = open_retrying(path, O_RDWR | O_CREAT, 0660);
    if (fd < 0) return ERR_SHMGET;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if (static_cast<size_t>(st.st_size) < size) {
        const char zero = 0;
        ssize_t n;
        do {
            n = pwrite(fd, &zero, 1, static_cast<off_t>(size - 1));
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int destroy_shmem_mmap(int) { return 0; }

int create_shmem(int key, int size, gid_t gid, void** pp) {
    int id = shmget(key, size, IPC_CREAT | 0660);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
            id, static_cast<int>(buf.shm_segsz), static_cast<int>(buf.shm_nattch));
    return 0;
}
