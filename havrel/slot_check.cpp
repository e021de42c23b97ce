#include "slot_check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int slot_write_error(const std::string& dir) {
    // Named after the process, so that a check beside a running job (havrel --check) and the
    // job itself never meet; a name left by a process that died here is taken over.
    char name[64];
    snprintf(name, sizeof(name), "/havrel_write_check_%d.tmp", static_cast<int>(getpid()));
    std::string path = dir + name;
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    close(fd);
    if (unlink(path.c_str()) != 0) return errno;
    return 0;
}
