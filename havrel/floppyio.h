// The guest floppy mailbox: a raw 28672-byte image attached to the VM as its floppy drive.
//
//   offset 0      14335 bytes  host → guest message, zero-padded
//   offset 14335  14335 bytes  guest → host message, zero-padded
//   offset 28670  1 byte       control byte of the host → guest area
//   offset 28671  1 byte       control byte of the guest → host area
//
// The sender writes its whole area and sets the area's control byte to 1; the receiver reads
// the area and sets the byte back to 0. A message is the text up to the first zero byte, at
// most 14334 characters. Both ends work on the same file from different processes without
// locks; the control bytes are the only coordination.
//
// Ownership and threads: the object owns its stream; all calls of one object come from one
// thread. Errors are negative codes (and accumulated texts in errorText); with F_THROW they
// are also thrown as FloppyIOException. Synchronised waits run on the process clock.
#ifndef HAVREL_FLOPPYIO_H
#define HAVREL_FLOPPYIO_H

#include <exception>
#include <fstream>
#include <memory>
#include <string>

// Constructor flags, combined by OR.
const int F_NORESET = 1;   // do not zero the image after opening
const int F_NOCREATE = 2;  // open the existing file without truncating it
const int F_SYNCED = 4;    // send waits until the message is taken, receive until one waits
const int F_THROW = 8;     // also throw FloppyIOException on errors
const int F_GUEST = 16;    // play the guest's end

// Error codes.
const int FLOPPY_ERR_IO = -1;       // the stream reported a no-good state
const int FLOPPY_ERR_TIMEOUT = -2;  // a synchronised wait timed out
const int FLOPPY_ERR_CREATE = -3;   // the image file could not be created or opened
const int FLOPPY_ERR_NOT_READY = -4;  // the object is in error (see clear())

class FloppyIOException : public std::exception {
public:
    int code;
    std::string message;
    FloppyIOException() : code(0) {}
    FloppyIOException(int code, const std::string& message);
    ~FloppyIOException() override;
    // message + ". Error code = " + code; valid as long as the exception is.
    const char* what() const noexcept override;

private:
    mutable std::string text;  // what() builds its text here
};

class FloppyIO {
public:
    int inputOffset;          // 14335 on the host end, 0 on the guest end
    int inputSize;            // 14335
    int outputOffset;         // 0 on the host end, 14335 on the guest end
    int outputSize;           // 14335
    int inputControlOffset;   // 28671 on the host end, 28670 on the guest end
    int outputControlOffset;  // 28670 on the host end, 28671 on the guest end
    bool synchronized;        // send and receive wait for the other end
    int timeout;              // seconds a synchronised wait may last (0: for ever); 5
    int errorCode;            // 0, or the last error code
    std::string errorText;    // accumulated error texts, newest first
    bool useExceptions;       // errors are thrown as FloppyIOException
    std::unique_ptr<std::fstream> stream;  // the image, read/write, binary
    int imageSize;            // 28672

    // Opens or creates the image (flags F_*; the wrapper passes 0: host end, created afresh
    // and zeroed). Errors are recorded: test ready() afterwards.
    explicit FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Sends the first 14334 characters of data; the number sent, or a negative error code.
    int send(std::string data);
    // Receives the waiting text into *answer; its length, or a negative error code. Without
    // F_SYNCED the area is read whatever its control byte says.
    int receive(std::string* answer);
    // The text of the most recent successful receive on this or any other object.
    std::string receive();
    // Zeroes the whole image.
    void reset();
    // Forgets the error state (code, texts, stream flags).
    void clear();
    // No recorded error and the stream is good.
    bool ready();
    // Waits until the byte at offset equals value: 0, FLOPPY_ERR_IO or FLOPPY_ERR_TIMEOUT
    // after `timeout` seconds (0: for ever), polling every 0.25 s.
    int waitForSync(int offset, char value, int timeout);
    // Records the error (the new text first, earlier ones nested in parentheses) and returns
    // code, or throws FloppyIOException(code, text) with F_THROW.
    int setError(int code, const std::string& text);
};

#endif
