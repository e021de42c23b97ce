/*
 * Keeps the start and the end of a byte stream in bounded memory. Appended bytes fill the head
 * first; whatever follows goes into a ring where new bytes overwrite the oldest. Taking the result
 * joins head, cut line and unrolled ring, then resets the counters so the object can be filled
 * again.
 */
#include "capped_output.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Room for the cut line: "\n" + "[... " + up to 20 digits + " bytes of output cut ...]\n".
const size_t CUT_LINE_ROOM = 64;

}  // namespace

CAPPED_OUTPUT::CAPPED_OUTPUT(size_t limit, size_t head) {
    // The minimum of 128 leaves at least 32 bytes for the tail, so the modulo in append never
    // divides by zero.
    if (limit < 2 * CUT_LINE_ROOM) limit = 2 * CUT_LINE_ROOM;
    head_limit = std::min(head, (limit - CUT_LINE_ROOM) / 2);
    // With the defaults, 1048576 - 64 - 65536 leaves 982976 bytes.
    tail_limit = limit - CUT_LINE_ROOM - head_limit;
}

void CAPPED_OUTPUT::append(const char* data, size_t n) {
    seen += n;
    if (head_text.size() < head_limit) {
        size_t k = std::min(n, head_limit - head_text.size());
        head_text.append(data, k);
        data += k;
        n -= k;
    }
    if (!n) return;
    if (!ring) ring.reset(new char[tail_limit]);
    // Only the last tail_limit bytes of this piece can survive it.
    if (n > tail_limit) {
        data += n - tail_limit;
        n = tail_limit;
    }
    // The copy may wrap: with a ring of 10, position 7 and 5 bytes, 3 go to the end, 2 to the
    // start, and the position becomes 2.
    size_t first = std::min(n, tail_limit - ring_pos);
    memcpy(ring.get() + ring_pos, data, first);
    memcpy(ring.get(), data + first, n - first);
    ring_pos = (ring_pos + n) % tail_limit;
    ring_used = std::min(tail_limit, ring_used + n);
}

void CAPPED_OUTPUT::take(std::string& out) {
    out.swap(head_text);
    head_text.clear();
    if (cut()) {
        char line[CUT_LINE_ROOM];
        // Cannot wrap below zero, because cut() has just shown that seen exceeds both limits
        // together.
        unsigned long long left_out = seen - head_limit - tail_limit;
        snprintf(line, sizeof(line), "%s[... %llu bytes of output cut ...]\n",
                 !out.empty() && out.back() != '\n' ? "\n" : "", left_out);
        out += line;
    }
    if (ring_used) {
        // The oldest byte sits at ring_pos once the ring has wrapped, at 0 before.
        size_t start = ring_used == tail_limit ? ring_pos : 0;
        size_t first = std::min(ring_used, tail_limit - start);
        out.reserve(out.size() + ring_used);
        out.append(ring.get() + start, first);
        out.append(ring.get(), ring_used - first);
    }
    ring.reset();
    ring_used = ring_pos = 0;
    seen = 0;
}

std::string CAPPED_OUTPUT::capped(const std::string& text, size_t limit, size_t head) {
    CAPPED_OUTPUT c(limit, head);
    if (text.size() <= c.head_limit + c.tail_limit) return text;
    c.append(text);
    std::string out;
    c.take(out);
    return out;
}
