// The bounded copy of one VBoxManage run's output.
//
// A misbehaving tool may print without end; the wrapper keeps at most `limit` bytes of it: the
// first `head` bytes and the last ones, with one line in between that says how many bytes were
// left out. The end is kept generously because VirtualBox prints its result code and its
// error text last. What is not kept is counted and discarded, so the reader can go on draining
// the pipe and the tool never blocks on it.
//
// Memory: the head grows up to its bound as output arrives; the tail is a ring allocated only
// once the head is full. One thread at a time.
#ifndef HAVREL_CAPPED_OUTPUT_H
#define HAVREL_CAPPED_OUTPUT_H

#include <stddef.h>

#include <memory>
#include <string>

// At most this many bytes of a run's output are kept, the cut line included.
constexpr size_t VBOX_OUTPUT_LIMIT = 1024 * 1024;
// Of which the beginning of the output.
constexpr size_t VBOX_OUTPUT_HEAD = 64 * 1024;

class CAPPED_OUTPUT {
public:
    explicit CAPPED_OUTPUT(size_t limit = VBOX_OUTPUT_LIMIT, size_t head = VBOX_OUTPUT_HEAD);

    void append(const char* data, size_t n);
    void append(const std::string& s) { append(s.data(), s.size()); }
    // Bytes appended so far, kept or not.
    unsigned long long total() const { return seen; }
    // Whether some of them will be left out.
    bool cut() const { return seen > head_limit + tail_limit; }
    // Moves the kept text into `out` (replacing what it held): all of it when nothing was
    // cut, else the head, "[... N bytes of output cut ...]" on a line of its own, and the
    // tail. Never longer than the limit. The object is empty afterwards.
    void take(std::string& out);

    // The text `take` gives for `text` (for fakes that hold their output whole).
    static std::string capped(const std::string& text, size_t limit = VBOX_OUTPUT_LIMIT,
                              size_t head = VBOX_OUTPUT_HEAD);

private:
    size_t head_limit;
    size_t tail_limit;
    std::string head_text;
    std::unique_ptr<char[]> ring;  // tail_limit bytes once the head is full
    size_t ring_used = 0;          // bytes in the ring, at most tail_limit
    size_t ring_pos = 0;           // where the next byte goes
    unsigned long long seen = 0;
};

#endif
