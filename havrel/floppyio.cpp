#include "floppyio.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "clock.h"
#include "filesys.h"
#include "util.h"

namespace {

const int AREA_SIZE = 14335;
const int IMAGE_SIZE = 28672;

// receive() without arguments hands out the last text received by any object.
std::mutex last_received_mutex;
std::string last_received;

const char TEXT_SEND_IO[] = "I/O Stream reported no-good state while sending!";
const char TEXT_RECEIVE_IO[] = "I/O Stream reported no-good state while receiving!";
const char TEXT_SYNC_IO[] = "I/O Stream reported no-good state while waiting for sync!";
const char TEXT_TIMEOUT[] = "Timed-out while waiting for sync!";
const char TEXT_CREATE[] = "Error while creating floppy I/O file!";
const char TEXT_NOCREATE[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char TEXT_NOT_READY[] = "Stream is not ready!";

}  // namespace

FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m) {}

FloppyIOException::~FloppyIOException() {}

const char* FloppyIOException::what() const noexcept {
    // Built on each call, so changes to the public fields show; the text lives in the object.
    text = message + ". Error code = " + std::to_string(code);
    return text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags)
    : inputOffset(0),
      inputSize(0),
      outputOffset(0),
      outputSize(0),
      inputControlOffset(0),
      outputControlOffset(0),
      synchronized(false),
      timeout(0),
      errorCode(0),
      useExceptions(false),
      stream(new std::fstream),
      imageSize(IMAGE_SIZE) {
    useExceptions = (flags & F_THROW) != 0;
    const std::ios::openmode rw = std::ios::in | std::ios::out | std::ios::binary;
    // The stream cannot refuse a FIFO or device under the image's name (it would block in
    // reading) nor choose the mode of a new file: a new image gets 0644 whatever the mask.
    int fd = open_regular_file(filename, O_RDWR, 0);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        fd = open_regular_file(filename, O_RDWR | O_CREAT | O_EXCL, 0644);
        made = fd >= 0;
    }
    if (fd < 0) {
        setError(FLOPPY_ERR_CREATE, (flags & F_NOCREATE) ? TEXT_NOCREATE : TEXT_CREATE);
        return;
    }
    close(fd);
    // A file made here holds nothing yet: it must get the zeroed layout.
    if (made) flags &= ~F_NORESET;
    if (flags & F_NOCREATE) {
        stream->open(filename, rw);
        if (!stream->is_open()) {
            stream->clear();
            stream->open(filename, rw | std::ios::trunc);
            if (!stream->is_open()) {
                setError(FLOPPY_ERR_CREATE, TEXT_NOCREATE);
                return;
            }
            // A file made here holds nothing yet: it must get the zeroed layout.
            flags &= ~F_NORESET;
        }
    } else {
        stream->open(filename, rw | std::ios::trunc);
        if (!stream->is_open()) {
            setError(FLOPPY_ERR_CREATE, TEXT_CREATE);
            return;
        }
    }
    // Stream exceptions are switched on only once the file is open, so that a failed open
    // still takes the F_NOCREATE fallback and is reported as a FloppyIOException; the
    // operations turn stream failures into their own error codes.
    if (useExceptions) stream->exceptions(std::ios::badbit | std::ios::failbit);

    if (flags & F_GUEST) {
        inputOffset = 0;
        outputOffset = AREA_SIZE;
        inputControlOffset = IMAGE_SIZE - 2;
        outputControlOffset = IMAGE_SIZE - 1;
    } else {
        inputOffset = AREA_SIZE;
        outputOffset = 0;
        inputControlOffset = IMAGE_SIZE - 1;
        outputControlOffset = IMAGE_SIZE - 2;
    }
    inputSize = AREA_SIZE;
    outputSize = AREA_SIZE;
    timeout = 5;
    synchronized = (flags & F_SYNCED) != 0;
    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() {
    if (!stream) return;
    try {
        stream->exceptions(std::ios::goodbit);
        if (stream->is_open()) stream->close();
    } catch (...) {
        // A destructor must not throw; the image is written at each send anyway.
    }
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(FLOPPY_ERR_NOT_READY, TEXT_NOT_READY);
        return;
    }
    std::vector<char> zeros(size_t(imageSize), 0);
    try {
        stream->seekp(0, std::ios::beg);
        stream->write(zeros.data(), std::streamsize(zeros.size()));
        stream->flush();
    } catch (const std::ios_base::failure&) {
        setError(FLOPPY_ERR_IO, TEXT_SEND_IO);
    }
}

int FloppyIO::send(std::string data) {
    if (!ready()) return setError(FLOPPY_ERR_NOT_READY, TEXT_NOT_READY);
    std::vector<char> area(size_t(outputSize), 0);
    size_t count = data.length();
    if (count > size_t(outputSize - 1)) count = size_t(outputSize - 1);
    data.copy(area.data(), count);
    if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_SEND_IO);
    try {
        stream->seekp(outputOffset, std::ios::beg);
        stream->write(area.data(), std::streamsize(area.size()));
        if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_SEND_IO);
        char flag = 1;
        stream->seekp(outputControlOffset, std::ios::beg);
        stream->write(&flag, 1);
        stream->flush();
    } catch (const std::ios_base::failure&) {
        return setError(FLOPPY_ERR_IO, TEXT_SEND_IO);
    }
    // A write of the control byte that failed must not be reported as a message sent.
    if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_SEND_IO);
    if (synchronized) {
        int retval = waitForSync(outputControlOffset, 0, timeout);
        if (retval < 0) return retval;
    }
    return int(count);
}

int FloppyIO::receive(std::string* answer) {
    if (!ready()) return setError(FLOPPY_ERR_NOT_READY, TEXT_NOT_READY);
    if (synchronized) {
        int retval = waitForSync(inputControlOffset, 1, timeout);
        if (retval < 0) return retval;
    }
    if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_RECEIVE_IO);
    std::vector<char> area(size_t(inputSize), 0);
    try {
        stream->seekg(inputOffset, std::ios::beg);
        stream->read(area.data(), std::streamsize(area.size()));
        if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_RECEIVE_IO);
        char flag = 0;
        stream->seekp(inputControlOffset, std::ios::beg);
        stream->write(&flag, 1);
        stream->flush();
    } catch (const std::ios_base::failure&) {
        return setError(FLOPPY_ERR_IO, TEXT_RECEIVE_IO);
    }
    if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_RECEIVE_IO);
    size_t len = 0;
    while (len < area.size() && area[len]) len++;
    std::string text(area.data(), len);
    {
        std::lock_guard<std::mutex> lock(last_received_mutex);
        last_received = text;
    }
    if (answer) *answer = text;
    return int(len);
}

std::string FloppyIO::receive() {
    std::lock_guard<std::mutex> lock(last_received_mutex);
    return last_received;
}

void FloppyIO::clear() {
    errorCode = 0;
    errorText.clear();
    if (stream) {
        try {
            stream->clear();
        } catch (const std::ios_base::failure&) {
        }
    }
}

bool FloppyIO::ready() { return errorCode == 0 && stream && stream->good(); }

int FloppyIO::waitForSync(int offset, char value, int wait) {
    // Whole seconds, so a wait lasts between `wait` and `wait` + 1 seconds.
    double deadline = std::floor(process_clock().now()) + wait;
    while (wait == 0 || std::floor(process_clock().now()) <= deadline) {
        if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_SYNC_IO);
        char byte = 0;
        try {
            // Seeking drops the stream's read buffer, so the other end's write is seen.
            stream->seekg(offset, std::ios::beg);
            stream->read(&byte, 1);
        } catch (const std::ios_base::failure&) {
            return setError(FLOPPY_ERR_IO, TEXT_SYNC_IO);
        }
        if (!stream->good()) return setError(FLOPPY_ERR_IO, TEXT_SYNC_IO);
        if (byte == value) return 0;
        zelto_sleep(0.25);
    }
    return setError(FLOPPY_ERR_TIMEOUT, TEXT_TIMEOUT);
}

int FloppyIO::setError(int code, const std::string& text) {
    errorCode = code;
    if (errorText.empty()) {
        errorText = text;
    } else {
        errorText = text + " (" + errorText + ")";
    }
    if (useExceptions) throw FloppyIOException(code, text);
    return code;
}
