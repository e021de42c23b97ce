/*
 * Extracts, edits and copies pieces of XML-like text by plain substring search, without building a
 * tree or checking nesting, so the first match wins. The string functions locate a value with
 * find_value or strstr and then cut, strip or decode it in memory that the caller supplies. The
 * stream functions expect the start tag to have been read already and collect text until the end
 * tag turns up. They differ in what they do with text sharing a line with that end tag, which
 * decides where the caller's next read begins. Both escapers run through one shared loop, and so
 * do the two fixed-buffer copies.
 */
#include "xml_util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"

namespace {

bool is_ascii_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test must come first: with a tail longer than s the subtraction would wrap around
    // to a huge offset and compare would throw.
    return s.size() >= tail.size() && !s.compare(s.size() - tail.size(), tail.size(), tail);
}

// Reads one whole line (newline included) however long it is; false at end of input with
// nothing read.
bool read_line(FILE* in, std::string& line) {
    line.clear();
    char chunk[256];
    // fgets delivers at most 255 bytes a turn, so a 600-byte line arrives as 255, 255 and 90 and
    // is joined here. A last line without a newline still counts as a line.
    while (fgets(chunk, sizeof(chunk), in)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') return true;
    }
    return !line.empty();
}

}  // namespace

// --- Free functions on whole strings -------------------------------------------------------

namespace {

// The value of the first `tag` in `text`: after the first ">" at or after the tag, up to the
// next "<". False when any of them is missing.
bool find_value(const char* text, const char* tag, const char*& begin, const char*& end) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    // The search starts at the tag itself, so for "<a>" it stops at the tag's own bracket. A tag
    // passed as "<a" would also step over attributes. In "<a>5</a>" begin lands on the 5 and end
    // on the "<" after it.
    p = strchr(p, '>');
    if (!p) return false;
    begin = p + 1;
    end = strchr(begin, '<');
    return end != nullptr;
}

}  // namespace

bool parse_str(const char* text, const char* tag, char* buf, int capacity) {
    const char *begin, *end;
    if (!find_value(text, tag, begin, end) || capacity <= 0) return false;
    size_t n = static_cast<size_t>(end - begin);
    // The cut is made on the raw text, before stripping and decoding. Those two steps only shorten
    // the value, so the result still fits in the buffer.
    if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
    memcpy(buf, begin, n);
    buf[n] = 0;
    strip_whitespace(buf);
    xml_unescape(buf);
    return true;
}

bool parse_str(const char* text, const char* tag, std::string& str) {
    const char *begin, *end;
    if (!find_value(text, tag, begin, end)) return false;
    std::string value(begin, static_cast<size_t>(end - begin));
    // Stripping precedes decoding, so a blank written as a reference, such as "&#32;", survives at
    // the edge of the value.
    strip_whitespace(value);
    xml_unescape(value);
    str = value;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& value) {
    // Quick way out: the patterns below contain the bare name, so none can match when it is
    // absent.
    if (!strstr(text, name)) return false;
    char pattern[256];
    snprintf(pattern, sizeof(pattern), "<%s/>", name);
    bool found = strstr(text, pattern) != nullptr;
    if (!found) {
        snprintf(pattern, sizeof(pattern), "<%s />", name);
        found = strstr(text, pattern) != nullptr;
    }
    if (found) {
        value = true;
        return true;
    }
    // Reached only when no self-closing form occurs in the whole text, so "<x>0</x><x/>" gives
    // true although the number comes first.
    snprintf(pattern, sizeof(pattern), "<%s>", name);
    const char* p = strstr(text, pattern);
    if (!p) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a failure. Text that is no number converts to 0 and yields false as the
    // value, with success returned.
    errno = 0;
    long v = strtol(p + strlen(pattern), nullptr, 0);
    if (errno) return false;
    value = (v != 0);
    return true;
}

void parse_attr(const char* attr_text, const char* attr_name, char* buf, int capacity) {
    if (capacity <= 0) return;
    // Emptied before the search so that the early returns below leave a valid empty string.
    buf[0] = 0;
    // This is a substring match: "name" is also found inside "venue_name" when that comes first.
    // The value is copied as written, with its entities not decoded.
    const char* p = strstr(attr_text, attr_name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    p++;
    const char* e = strchr(p, '"');
    if (!e) return;
    size_t n = static_cast<size_t>(e - p);
    if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
    memcpy(buf, p, n);
    buf[n] = 0;
}

void xml_unescape(char* str) {
    static const struct {
        const char* entity;
        size_t len;
        char c;
    } named[] = {{"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
                 {"&amp;", 5, '&'}};
    // Reading and writing share one buffer. This works because each replacement is shorter than
    // the entity it stands for, so out never passes in.
    const char* in = str;
    char* out = str;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const auto& e : named) {
            // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and stays that way.
            // An "&" that starts no known entity falls through and is copied as it is.
            if (!strncmp(in, e.entity, e.len)) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        if (in[1] == '#') {
            in += 2;
            // Only the low eight bits are kept, so a reference yields one byte: 233 gives byte
            // 233, while 321 gives 65, the letter A.
            char c = static_cast<char>(atoi(in) & 0xff);
            // A zero byte (also what a hexadecimal reference gives) ends the string.
            if (!c) break;
            *out++ = c;
            while (*in >= '0' && *in <= '9') in++;
            // Only a ";" right after the digits belongs to the reference; one further on is text.
            if (*in == ';') in++;
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

void xml_unescape(std::string& str) {
    // The in-place decoder needs a writable, terminated array. Assigning back from it ends the
    // string at its first zero byte.
    std::vector<char> tmp(str.begin(), str.end());
    tmp.push_back(0);
    xml_unescape(tmp.data());
    str = tmp.data();
}

namespace {

void escape(const char* in, char* out, int capacity, bool only_non_ascii) {
    if (capacity <= 0) return;
    char* p = out;
    for (; *in; in++) {
        unsigned char c = static_cast<unsigned char>(*in);
        char piece[8];
        const char* text = piece;
        size_t n;
        if (c >= 128 || (!only_non_ascii && (c == '\t' || c == '\n' || c == '\r'))) {
            // The longest reference, such as "&#255;", takes 6 characters and a terminator, which
            // fits in piece.
            n = static_cast<size_t>(snprintf(piece, sizeof(piece), "&#%d;", c));
        } else if (only_non_ascii) {
            // In this mode markup characters and control bytes pass through unchanged, so text
            // that already holds tags keeps them.
            piece[0] = static_cast<char>(c);
            n = 1;
        } else if (c == '&') {
            text = "&amp;";
            n = 5;
        } else if (c == '<') {
            text = "&lt;";
            n = 4;
        } else if (c < 32) {
            continue;
        } else {
            piece[0] = static_cast<char>(c);
            n = 1;
        }
        // Never write past the buffer, also when it is smaller than the margin below.
        if (static_cast<size_t>(p - out) + n > static_cast<size_t>(capacity - 1)) break;
        memcpy(p, text, n);
        p += n;
        // Stops early, near the end of the buffer: with capacity 20 the loop ends once 13 or more
        // bytes are written, and with capacity 8 or less it ends after the first piece.
        if (p - out > capacity - 8) break;
    }
    *p = 0;
}

}  // namespace

void xml_escape(const char* in, char* out, int capacity) { escape(in, out, capacity, false); }

void non_ascii_escape(const char* in, char* out, int capacity) {
    escape(in, out, capacity, true);
}

int strcatdup(char*& str, const char* text) {
    size_t old_len = str ? strlen(str) : 0;
    size_t add = strlen(text);
    // realloc on null acts as malloc, so a first call needs no special case. The block may move,
    // so text must not point into str, and other pointers into str are stale afterwards.
    char* p = static_cast<char*>(realloc(str, old_len + add + 1));
    if (!p) {
        // A failed realloc leaves the old block allocated. Freeing it here lets callers return at
        // once without cleaning up.
        free(str);
        str = nullptr;
        return ERR_MALLOC;
    }
    memcpy(p + old_len, text, add + 1);
    str = p;
    return 0;
}

bool str_replace(char* str, const char* old_text, const char* new_text) {
    char* p = strstr(str, old_text);
    if (!p) return false;
    // The tail is held in a string of its own size, so a long tail is never cut.
    std::string tail(p + strlen(old_text));
    size_t n = strlen(new_text);
    // Only the first occurrence changes: replacing "b" by "xyz" in "abc" saves the tail "c" and
    // gives "axyzc". The buffer then needs 6 bytes, terminator included.
    memmove(p, new_text, n);
    memcpy(p + n, tail.c_str(), tail.size() + 1);
    return true;
}

bool remove_element(char* str, const char* start, const char* end) {
    char* p = strstr(str, start);
    if (!p) return false;
    // The end is sought behind the start marker, so an earlier stray end marker is ignored and the
    // markers cannot overlap.
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    strcpy_overlap(p, q + strlen(end));
    return true;
}

void replace_element_contents(char* str, const char* start, const char* end,
                              const char* replacement) {
    char* p = strstr(str, start);
    if (!p) return;
    // Moving past the start marker keeps both markers: "<a>1</a>" with replacement "22" becomes
    // "<a>22</a>".
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    std::string tail(q);
    size_t n = strlen(replacement);
    memmove(p, replacement, n);
    memcpy(p + n, tail.c_str(), tail.size() + 1);
}

void extract_venue(const char* in, const char* venue_name, char* out, int capacity) {
    if (capacity <= 0) return;
    std::string start = std::string("<venue name=\"") + venue_name + "\">";
    std::string result;
    const char* p = strstr(in, start.c_str());
    if (p) {
        result = p + start.size();
        // Without a closing tag the venue runs to the end of the text.
        size_t e = result.find("</venue");
        if (e != std::string::npos) result.erase(e);
    } else {
        result = in;
        size_t b;
        while ((b = result.find("<venue")) != std::string::npos) {
            size_t e = result.find("</venue>", b);
            // A block that is never closed stays in the output, together with what follows it.
            // Breaking here also keeps the loop from finding the same block for ever.
            if (e == std::string::npos) break;
            // The 8 is the length of "</venue>". Each pass removes one block, so the search can
            // restart from the beginning.
            result.erase(b, e + 8 - b);
        }
    }
    size_t n = result.size() < static_cast<size_t>(capacity - 1) ? result.size()
                                                                  : static_cast<size_t>(capacity - 1);
    memcpy(out, result.data(), n);
    out[n] = 0;
}

char* sgets(char* buf, int capacity, const char*& pos) {
    const char* nl = strchr(pos, '\n');
    // Text after the last newline is not returned, so a final line needs its newline to be seen.
    if (!nl || capacity <= 0) return nullptr;
    size_t n = static_cast<size_t>(nl - pos);
    if (n > static_cast<size_t>(capacity - 1)) n = static_cast<size_t>(capacity - 1);
    memcpy(buf, pos, n);
    buf[n] = 0;
    // pos skips the full line even when the copy was cut, so the excess does not come back as a
    // line of its own.
    pos = nl + 1;
    return buf;
}

// --- Free functions on stdio FILEs and MIOFILEs --------------------------------------------

int dup_element(FILE* in, const char* tag_name, char** out) {
    const std::string end_tag = std::string("</") + tag_name + ">";
    char* str = nullptr;
    // The start tag is rebuilt from the name, since the caller has already consumed it.
    std::string head = std::string("<") + tag_name + ">\n";
    if (strcatdup(str, head.c_str())) return ERR_MALLOC;
    std::string line;
    while (read_line(in, line)) {
        size_t at = line.find(end_tag);
        if (at == std::string::npos) {
            if (strcatdup(str, line.c_str())) return ERR_MALLOC;
            continue;
        }
        // Content in front of the end tag on its line (an element written on one line) is
        // kept; indentation alone is not.
        std::string before = line.substr(0, at);
        std::string stripped = before;
        strip_whitespace(stripped);
        if (!stripped.empty() && strcatdup(str, before.c_str())) return ERR_MALLOC;
        if (strcatdup(str, (end_tag + "\n").c_str())) return ERR_MALLOC;
        // What follows the end tag on the same line belongs to the caller's parser: give it
        // back when the stream can seek.
        size_t after = at + end_tag.size();
        std::string rest = line.substr(after);
        strip_whitespace(rest);
        if (!rest.empty()) {
            long pos = ftell(in);
            // The stream stands after the whole line, so it steps back by the bytes behind the end
            // tag. For "</a><b>" plus newline, 8 bytes with the tag ending at 4, it moves back 4
            // and the next read starts at "<b>". Where ftell fails, as on a pipe, the remainder is
            // not given back.
            if (pos >= 0) fseek(in, pos - static_cast<long>(line.size() - after), SEEK_SET);
        }
        *out = str;
        return 0;
    }
    free(str);
    return ERR_XML_SYNTAX;
}

int dup_element(MIOFILE& in, const char* tag_name, char** out) {
    if (in.f) return dup_element(in.f, tag_name, out);
    if (!in.rbuf) return ERR_XML_SYNTAX;
    const std::string end_tag = std::string("</") + tag_name + ">";
    std::string str = std::string("<") + tag_name + ">\n";
    const char* p = in.rbuf;
    while (*p) {
        const char* nl = strchr(p, '\n');
        const char* line_end = nl ? nl + 1 : p + strlen(p);
        // The buffer's lines are not terminated one by one, so the search is bounded by length and
        // stays within the current line.
        const char* at = static_cast<const char*>(
            memmem(p, static_cast<size_t>(line_end - p), end_tag.data(), end_tag.size()));
        if (!at) {
            str.append(p, line_end);
            p = line_end;
            continue;
        }
        std::string before(p, at);
        std::string stripped = before;
        strip_whitespace(stripped);
        if (!stripped.empty()) str += before;
        str += end_tag + "\n";
        const char* after = at + end_tag.size();
        std::string rest(after, line_end);
        strip_whitespace(rest);
        // What follows the end tag on its line is left for the parser, as the FILE form does.
        in.rbuf = rest.empty() ? line_end : after;
        char* copy = static_cast<char*>(malloc(str.size() + 1));
        if (!copy) return ERR_MALLOC;
        memcpy(copy, str.c_str(), str.size() + 1);
        *out = copy;
        return 0;
    }
    // Without an end tag the buffer is left fully consumed, as a FILE would be at end of input.
    in.rbuf = p;
    return ERR_XML_SYNTAX;
}

int dup_element_contents(FILE* in, const char* end_tag, char** out) {
    std::string collected;
    std::string line;
    while (read_line(in, line)) {
        // The whole line holding the end tag is dropped, including text before the tag: a line
        // "5</a>" adds nothing.
        if (line.find(end_tag) != std::string::npos) {
            char* p = static_cast<char*>(malloc(collected.size() + 1));
            if (!p) return ERR_MALLOC;
            memcpy(p, collected.c_str(), collected.size() + 1);
            *out = p;
            return 0;
        }
        collected += line;
    }
    return ERR_XML_SYNTAX;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // fread returns a short count only at end of input or on a read error, so a short block is
        // the last one. With 2048 bytes the third read gives 0 and the write is skipped.
        if (n < sizeof(buf)) return 0;
    }
}

namespace {

template <typename READ_LINE>
int copy_lines_into(READ_LINE read_line_fn, const char* end_tag, char* buf, size_t capacity) {
    if (!capacity) return ERR_XML_SYNTAX;
    size_t used = 0;
    buf[0] = 0;
    char line[256];
    while (read_line_fn(line, static_cast<int>(sizeof(line)))) {
        if (strstr(line, end_tag)) return 0;
        size_t n = strlen(line);
        // One byte stays reserved for the terminator: with capacity 10 and 4 bytes used, a 5-byte
        // line fits and a 6-byte line is refused. On refusal buf still holds the earlier lines,
        // terminated.
        if (used + n >= capacity) return ERR_XML_SYNTAX;
        memcpy(buf + used, line, n + 1);
        used += n;
    }
    return ERR_XML_SYNTAX;
}

}  // namespace

int copy_element_contents(FILE* in, const char* end_tag, char* buf, size_t capacity) {
    return copy_lines_into([in](char* line, int n) { return fgets(line, n, in) != nullptr; },
                           end_tag, buf, capacity);
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* buf, size_t capacity) {
    return copy_lines_into([&in](char* line, int n) { return in.fgets(line, n) != nullptr; },
                           end_tag, buf, capacity);
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& str) {
    const std::string tail(end_tag);
    str.clear();
    int c;
    while ((c = fgetc(in)) != EOF) {
        str += static_cast<char>(c);
        // Reading byte by byte stops right behind the end tag, so text before it on the same line
        // is kept and text after it stays unread. The empty test matters because every string ends
        // with an empty tail.
        if (!tail.empty() && ends_with(str, tail)) {
            str.erase(str.size() - tail.size());
            return 0;
        }
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& str) {
    str.clear();
    char line[256];
    while (in.fgets(line, sizeof(line))) {
        // This form works by lines, unlike the FILE form above: the entire line with the end tag
        // is consumed and none of it is stored.
        if (strstr(line, end_tag)) return 0;
        str += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_SYNTAX;
}

int skip_unrecognized(const char* line, MIOFILE& in) {
    const char* p = strchr(line, '<');
    if (!p) return ERR_XML_SYNTAX;
    const char* q = strchr(p, '>');
    if (!q) return ERR_XML_SYNTAX;
    // A second "<" on the line is taken as the element's own end tag, so nothing more is read.
    if (strchr(p + 1, '<')) return 0;
    if (q[-1] == '/') return 0;
    const char* name_end = p + 1;
    while (name_end < q && !is_ascii_space(static_cast<unsigned char>(*name_end))) name_end++;
    // The name stops at the first blank, so a start tag "<foo a="1">" is closed by "</foo>". Lines
    // are then discarded through the first one containing that text.
    const std::string closing = "</" + std::string(p + 1, name_end) + ">";
    char buf[256];
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, closing.c_str())) return 0;
    }
    return ERR_XML_SYNTAX;
}
