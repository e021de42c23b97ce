// VirtualBox's own logs: slot copies, tails, the guest-log echo, failure markers and dumps.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "msg_prefix.h"
#include "util.h"
#include "vbox.h"

namespace {

const size_t TAIL_BYTES = 8192;
const size_t WHOLE_LINE_LIMIT = 7999;

// A tail read from the middle of a line starts at the next line instead.
void trim_to_line_start(std::string& text) {
    if (text.size() <= WHOLE_LINE_LIMIT) return;
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, nl + 1);
    }
}

int read_log(const std::string& path, std::string& log, bool tail) {
    int rc = read_file_string(path.c_str(), log, tail ? TAIL_BYTES : 0, tail);
    if (rc) {
        log.clear();
        return rc;
    }
    if (tail) trim_to_line_start(log);
    return 0;
}

// Bytes before the append point that must still read the same in the source, or the file
// was rewritten rather than appended to and is copied whole.
const size_t OVERLAP_BYTES = 256;
const size_t COPY_BLOCK = 65536;

VBOX_VM::FILE_STATE state_of(const struct stat& st) {
    VBOX_VM::FILE_STATE f;
    f.ok = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = st.st_mtim.tv_nsec;
    return f;
}

VBOX_VM::FILE_STATE examine(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? state_of(st) : VBOX_VM::FILE_STATE();
}

VBOX_VM::FILE_STATE examine(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? state_of(st) : VBOX_VM::FILE_STATE();
}

bool same_file(const VBOX_VM::FILE_STATE& a, const VBOX_VM::FILE_STATE& b) {
    return a.ok && b.ok && a.dev == b.dev && a.ino == b.ino;
}

bool unchanged(const VBOX_VM::FILE_STATE& a, const VBOX_VM::FILE_STATE& b) {
    return same_file(a, b) && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec;
}

// The last TAIL_BYTES of `text` after `more` is appended to it.
void keep_end(std::string& text, const char* more, size_t n) {
    if (n >= TAIL_BYTES) {
        text.assign(more + n - TAIL_BYTES, TAIL_BYTES);
        return;
    }
    text.append(more, n);
    if (text.size() > TAIL_BYTES) text.erase(0, text.size() - TAIL_BYTES);
}

// A regular file's read is short only at its end, so one read is enough.
ssize_t pread_full(int fd, char* buf, size_t n, off_t at) {
    for (;;) {
        ssize_t k = pread(fd, buf, n, at);
        if (k < 0 && errno == EINTR) continue;
        return k;
    }
}

bool write_full(int fd, const char* buf, size_t n) {
    while (n) {
        ssize_t k = write(fd, buf, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        buf += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Appends what the source holds past the copy's length to the copy. False when the copy
// cannot be brought up to date this way (the source was rewritten, an error); `c` is then
// no longer valid.
bool append_new_bytes(const std::string& source, const std::string& copy, VBOX_VM::LOG_COPY& c) {
    c.valid = false;
    if (c.source_file.get() < 0) c.source_file.reset(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (c.copy_file.get() < 0) {
        c.copy_file.reset(open(copy.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    }
    int in = c.source_file.get(), out = c.copy_file.get();
    if (in < 0 || out < 0) {
        c.forget();
        return false;
    }
    bool ok = true;
    std::unique_ptr<char[]> buf(new char[COPY_BLOCK + OVERLAP_BYTES]);
    // The bytes before the append point must read the same in the source, in the copy and in
    // what we kept of the copy: then the source was appended to and the copy is still ours.
    size_t overlap = std::min(c.end.size(), OVERLAP_BYTES);
    off_t at = static_cast<off_t>(c.copied - static_cast<long long>(overlap));
    char* theirs = buf.get() + COPY_BLOCK;
    if (pread_full(in, buf.get(), overlap, at) != static_cast<ssize_t>(overlap) ||
        pread_full(out, theirs, overlap, at) != static_cast<ssize_t>(overlap) ||
        memcmp(buf.get(), c.end.data() + c.end.size() - overlap, overlap) != 0 ||
        memcmp(theirs, buf.get(), overlap) != 0) {
        ok = false;
    }
    at += static_cast<off_t>(overlap);
    while (ok) {
        ssize_t n = pread_full(in, buf.get(), COPY_BLOCK, at);
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_full(out, buf.get(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        keep_end(c.end, buf.get(), static_cast<size_t>(n));
        at += n;
        // A short read reached the end; what the VM writes meanwhile waits for the next pass.
        if (static_cast<size_t>(n) < COPY_BLOCK) break;
    }
    VBOX_VM::FILE_STATE src = examine(in);
    VBOX_VM::FILE_STATE dst = examine(out);
    if (!ok || !dst.ok || dst.size != static_cast<long long>(at)) {
        c.forget();
        return false;
    }
    c.copied = at;
    c.copy = dst;
    // The modification time only vouches for "unchanged" when it goes with what was copied;
    // a source that grew meanwhile is appended to again next time in any case.
    if (src.ok) c.source = src;
    c.source.size = at;
    c.valid = true;
    return true;
}

// The last TAIL_BYTES of a file, raw.
bool read_end(const std::string& path, long long size, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = static_cast<size_t>(std::min<long long>(size, TAIL_BYTES));
    out.resize(n);
    ssize_t got = pread_full(fd, &out[0], n, static_cast<off_t>(size - static_cast<long long>(n)));
    close(fd);
    return got == static_cast<ssize_t>(n);
}

// The tail text as read_log gives it, from the copy's last bytes.
void tail_text(const std::string& end, std::string& log) {
    size_t nul = end.find('\0');
    log.assign(end, 0, nul);
    trim_to_line_start(log);
}

bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
    for (const char* m : markers) {
        if (text.find(m) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void VBOX_VM::OPEN_FILE::reset(int replacement) {
    if (fd >= 0) close(fd);
    fd = replacement;
}

void VBOX_VM::update_log_copy(const std::string& source, const std::string& copy,
                              const FILE_STATE& src, LOG_COPY& c) {
    FILE_STATE dst = examine(copy);
    // The copy must still be the one we made, else it is made again.
    if (c.valid && same_file(src, c.source) && unchanged(dst, c.copy)) {
        // The VM log is looked at every second; an unchanged one costs two stat calls.
        if (src.size == c.copied && unchanged(src, c.source)) return;
        // A log that grows gets only its new bytes.
        if (src.size > c.copied && append_new_bytes(source, copy, c)) return;
    }
    // New, shrunk, rotated or rewritten: copied whole.
    c.forget();
    if (zelto_copy(source.c_str(), copy.c_str()) != 0) return;
    dst = examine(copy);
    if (!dst.ok || !read_end(copy, dst.size, c.end)) return;
    c.source = src;
    c.copy = dst;
    c.copied = dst.size;
    // A source that grew or changed during the copy is seen as changed next time.
    c.valid = src.ok;
}

int VBOX_VM::get_log(const std::string& source, const std::string& copy, const char* kind,
                     std::string& log, bool tail) {
    char buf[256];
    int& warned = stale_log_warnings[copy];
    LOG_COPY& c = log_copies[copy];
    FILE_STATE src = examine(source);
    if (src.ok) {
        warned = 0;
        update_log_copy(source, copy, src, c);
    } else {
        // A removed VM's log is not kept alive on the disk by us.
        c.source_file.reset();
        if (!(warned & 1)) {
            havrel_log("%s WARNING: Stale VirtualBox %s Log used.\n",
                       havrel_msg_prefix(buf, sizeof(buf)), kind);
            warned |= 1;
        }
    }
    // Just brought up to date, the copy needs no second look.
    FILE_STATE dst = src.ok && c.valid ? c.copy : examine(copy);
    if (dst.ok) {
        if (tail && c.valid && unchanged(dst, c.copy)) {
            tail_text(c.end, log);
        } else {
            read_log(copy, log, tail);
        }
        return 0;
    }
    c.forget();
    if (!(warned & 2)) {
        havrel_log("%s WARNING: Stale VirtualBox %s Log Not Found.\n",
                   havrel_msg_prefix(buf, sizeof(buf)), kind);
        warned |= 2;
    }
    log.clear();
    return ERR_NOT_FOUND;
}

// The copies lie in the slot, the working directory; named relative to it, as the trace files
// are, so that the VM log's pass every second does not ask for the working directory.
int VBOX_VM::get_vm_log(std::string& log, bool tail) {
    std::string source = vm_registered_name + "/Logs/VBox.log";
    if (vm_folder_deleted) {
        // The folder havrel removed is not missed: the copy is what it is meant to be.
        if (zelto_file_exists(source.c_str())) {
            vm_folder_deleted = false;
        } else {
            stale_log_warnings["VBox.log"] |= 1;
        }
    }
    return get_log(source, "VBox.log", "VM", log, tail);
}

int VBOX_VM::get_system_log(std::string& log, bool tail) {
    return get_log(virtualbox_home_directory + "/VBoxSVC.log", "VBoxSVC.log", "System", log,
                   tail);
}

int VBOX_VM::get_trace_log(std::string& log, bool tail) {
    std::string path = "vbox_trace.txt";
    if (!zelto_file_exists(path.c_str())) {
        log.clear();
        return ERR_NOT_FOUND;
    }
    read_log(path, log, tail);
    return 0;
}

void VBOX_VM::dump_hypervisor_logs(bool include_error_logs) {
    std::string system_log, vm_log_text, trace_log;
    get_system_log(system_log, true);
    get_vm_log(vm_log_text, true);
    get_trace_log(trace_log, true);
    unsigned long status = 0;
    get_vm_exit_code(status);
    if (include_error_logs) {
        havrel_log("\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                   "    VM Trace Log:\n\n%s",
                   system_log.c_str(), vm_log_text.c_str(), trace_log.c_str());
    }
    if (status) {
        havrel_log("\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(status),
                   static_cast<unsigned>(status));
    }
}

void VBOX_VM::dump_hypervisor_status_reports() {}

namespace {

// Reads up to 9 digits at `p` into `value`, and the separator after them; false when there
// are none or the separator is another.
bool stamp_number(const char*& p, char separator, int& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 9) return false;
        value = value * 10 + (*p - '0');
    }
    if (separator && *p++ != separator) return false;
    return true;
}

// The leading "%d:%d:%d.%d" of a log line. The plain form of the log's stamps is read
// directly; anything else (blanks, signs, long numbers) goes through sscanf, which then
// decides as it always did. sscanf cannot run past the line: a blank it skips is followed
// by the line's "Guest Log:" at the latest.
bool read_stamp(const char* line, int& h, int& m, int& s, int& f) {
    const char* p = line;
    if (stamp_number(p, ':', h) && stamp_number(p, ':', m) && stamp_number(p, '.', s) &&
        stamp_number(p, 0, f)) {
        return true;
    }
    return sscanf(line, "%d:%d:%d.%d", &h, &m, &s, &f) == 4;
}

}  // namespace

// Only lines that hold the marker matter, so the marker is looked for rather than every line
// taken apart: the tail is walked every second it changes.
void VBOX_VM::dump_vmguestlog_entries() {
    static const char MARKER[] = "Guest Log:";
    char buf[256];
    for (size_t at = vm_log.find(MARKER); at != std::string::npos;) {
        size_t end = vm_log.find('\n', at);
        // A line still being written is picked up by a later poll.
        if (end == std::string::npos) break;
        size_t start = at == 0 ? std::string::npos : vm_log.rfind('\n', at - 1);
        start = start == std::string::npos ? 0 : start + 1;
        const char* line = vm_log.c_str() + start;
        size_t next = vm_log.find(MARKER, end + 1);
        int h, m, s, f;
        // A line without a readable time stamp cannot be ordered; leave it out.
        bool later = false;
        if (read_stamp(line, h, m, s, f)) {
            later = h != last_guest_log_hours     ? h > last_guest_log_hours
                    : m != last_guest_log_minutes ? m > last_guest_log_minutes
                    : s != last_guest_log_seconds ? s > last_guest_log_seconds
                                                  : f > last_guest_log_fraction;
        }
        if (later) {
            last_guest_log_hours = h;
            last_guest_log_minutes = m;
            last_guest_log_seconds = s;
            last_guest_log_fraction = f;
            havrel_log("%s %.*s\n", havrel_msg_prefix(buf, sizeof(buf)), static_cast<int>(end - at),
                       vm_log.c_str() + at);
        }
        at = next;
    }
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    // Current releases name a VT-x switched off in the firmware VERR_VMX_MSR_ALL_VMX_DISABLED
    // or VERR_VMX_MSR_VMX_DISABLED; the other names are those of older releases.
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                 "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_VM::is_virtualbox_error_recoverable(int code) {
    return code == VBOX_E_INVALID_OBJECT_STATE;
}
