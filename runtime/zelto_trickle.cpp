// Trickle-up files and their notification, trickle-down scans, upload requests and the
// collection of upload results.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "shmem.h"
#include "zelto_api.h"

using namespace zelto_runtime;

namespace {

// strtol base 0 that also refuses a text without digits.
bool convert_status(const char* text, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || end == text || v > 2147483647L || v < -2147483647L - 1) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Caller holds upload_mutex. The latest result for a name replaces the earlier one: a retry
// that succeeded after a failure must be seen, and a status file announced again and again
// must not grow the list.
void record_upload_status(const UPLOAD_FILE_STATUS& s) {
    for (UPLOAD_FILE_STATUS& known : upload_file_status) {
        if (known.name == s.name) {
            known.status = s.status;
            return;
        }
    }
    upload_file_status.push_back(s);
}

// Timer thread, once a second when a flag is up. The flags are taken before the text is sent
// and put back when the channel is full, so a flag raised meanwhile is never lost.
bool send_trickle_notification() {
    APP_CLIENT_SHM* shm = app_client_shm;
    if (!shm || !shm->block) return false;
    bool trickle = have_new_trickle_up.exchange(false);
    bool upload = have_new_upload_file.exchange(false);
    if (!trickle && !upload) return true;
    char msg[MSG_BUF_SIZE] = "";
    if (trickle) strcat(msg, "<have_new_trickle_up/>\n");
    if (upload) strcat(msg, "<have_new_upload_file/>\n");
    if (shm->block->trickle_up.send_msg(msg)) {
        zelto_info("Sending Trickle Up Message");
        return true;
    }
    if (trickle) have_new_trickle_up = true;
    if (upload) have_new_upload_file = true;
    return false;
}

// Timer thread, after the client's "<upload_file_status/>", at a tick when the worker cannot
// be held. The files are read without the lock; only the recording is done under it, so the
// worker is never kept waiting on file I/O, and the timer thread never waits on the worker.
bool zelto_runtime::collect_upload_status() {
    char buf[256];
    std::vector<UPLOAD_FILE_STATUS> found;
    DirScanner scanner(current_dir());
    std::string entry;
    size_t prefix_len = strlen(UPLOAD_STATUS_PREFIX);
    while (scanner.scan(entry)) {
        std::string name = entry.substr(0, 255);
        if (name.compare(0, prefix_len, UPLOAD_STATUS_PREFIX)) continue;
        FILE* f = zelto_fopen(name.c_str(), "r");
        if (!f) {
            zelto_log("%s handle_file_upload_status: can't open %s\n",
                      zelto_msg_prefix(buf, sizeof(buf)), name.c_str());
            continue;
        }
        char line[256];
        bool have_line = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        if (have_line) {
            const char* p = strstr(line, "<status>");
            int status;
            if (p && convert_status(p + strlen("<status>"), status)) {
                found.push_back(UPLOAD_FILE_STATUS{name.substr(prefix_len), status});
                continue;
            }
        }
        zelto_log("%s handle_upload_file_status: can't parse %s\n",
                  zelto_msg_prefix(buf, sizeof(buf)), have_line ? line : name.c_str());
    }
    std::unique_lock<std::mutex> guard(upload_mutex, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    for (UPLOAD_FILE_STATUS& s : found) record_upload_status(s);
    return true;
}

int zelto_send_trickle_up(const char* variety, const char* text) {
    RUNTIME_CALL call;
    // The client has not collected the previous message yet: replacing it would lose it.
    if (zelto_file_or_symlink_exists(TRICKLE_UP_FILE)) return ERR_IN_PROGRESS;
    // Written aside and put in place whole, so the client never reads half a message.
    char temp[64];
    snprintf(temp, sizeof(temp), "%s.%d.tmp", TRICKLE_UP_FILE, static_cast<int>(getpid()));
    FILE* f = zelto_fopen(temp, "wb");
    if (!f) return ERR_FOPEN;
    fprintf(f, "<variety>%s</variety>\n", variety ? variety : "");
    size_t n = text ? strlen(text) : 0;
    bool written = n == 0 || fwrite(text, 1, n, f) == n;
    // A write that fails only when the buffer is flushed (a full disk) is a failure too.
    if (fclose(f) != 0) written = false;
    if (!written) {
        unlink(temp);
        return ERR_WRITE;
    }
    // link() never replaces a file that appeared meanwhile; rename() stands in where the
    // file system has no hard links.
    int r = link(temp, TRICKLE_UP_FILE);
    if (r != 0 && errno == EEXIST) {
        unlink(temp);
        return ERR_IN_PROGRESS;
    }
    if (r != 0) {
        if (rename(temp, TRICKLE_UP_FILE) != 0) {
            unlink(temp);
            return ERR_FOPEN;
        }
    } else {
        unlink(temp);
    }
    have_new_trickle_up = true;
    return 0;
}

bool zelto_receive_trickle_down(char* buf, int len) {
    RUNTIME_CALL call;
    handle_trickle_downs = true;
    if (!have_trickle_down) return false;
    DirScanner scanner(current_dir());
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        // Always terminated: a name that does not fit is cut.
        if (buf && len > 0) snprintf(buf, len, "%s", name.c_str());
        return true;
    }
    have_trickle_down = false;
    return false;
}

int zelto_upload_file(const std::string& name) {
    RUNTIME_CALL call;
    char path[256];
    int n = snprintf(path, sizeof(path), "%s%s", UPLOAD_REQUEST_PREFIX, name.c_str());
    // A cut name would ask for the upload of some other file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return ERR_BUFFER_OVERFLOW;
    FILE* f = zelto_fopen(path, "w");
    if (!f) return ERR_FOPEN;
    {
        // A new upload of the name: the result of the previous one no longer answers for it.
        std::lock_guard<std::mutex> guard(upload_mutex);
        for (auto it = upload_file_status.begin(); it != upload_file_status.end(); ++it) {
            if (it->name == name) {
                upload_file_status.erase(it);
                break;
            }
        }
    }
    have_new_upload_file = true;
    fclose(f);
    handle_trickle_downs = true;
    return 0;
}

int zelto_upload_status(const std::string& name) {
    RUNTIME_CALL call;
    std::lock_guard<std::mutex> guard(upload_mutex);
    for (const UPLOAD_FILE_STATUS& s : upload_file_status) {
        if (s.name == name) return s.status;
    }
    return ERR_NOT_FOUND;
}
