#include "parse.h"

#include <memory>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"

namespace {

bool is_ascii_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A zero byte ends the input as EOF does: the readers work on zero-terminated text.
bool at_end(int c) { return c == EOF || c == 0; }

// "/" + name, for comparing against an end tag. Names of 255 characters or more cannot match
// anything a 256-byte item buffer holds, so cutting them is harmless.
void make_end_tag(const char* name, char* buf, size_t capacity) {
    // Built by hand: record readers make one per field they read, and a printf call costs
    // more than the rest of the field's reading.
    size_t n = strlen(name);
    if (n > capacity - 2) n = capacity - 2;
    buf[0] = '/';
    memcpy(buf + 1, name, n);
    buf[n + 1] = 0;
}

// Record readers try every field name on every tag; most differ in their first byte.
inline bool differs(const char* tag, const char* name) {
    return tag[0] != name[0] || strcmp(tag, name) != 0;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* in_) : last_was_tag(false), in(in_) { current_tag[0] = 0; }

XML_PARSER::~XML_PARSER() {
    if (unexpected_items.suppressed()) {
        fprintf(stderr, "%d more unexpected XML items not shown\n", unexpected_items.suppressed());
    }
}

namespace {

// Where the readers take their bytes. From a FILE every byte is one fgetc call, as code that
// goes on reading the same FILE needs; from a read buffer a pointer walks the text directly.
struct STREAM_BYTES {
    MIOFILE* in;
    int get() { return in->_getc(); }
    void unget(int c) { in->_ungetc(c); }
    void done() {}
};

struct BUFFER_BYTES {
    MIOFILE* in;
    const char* p;
    explicit BUFFER_BYTES(MIOFILE* m) : in(m), p(m->rbuf) {}
    // The terminating zero is the end; the position does not move past it.
    int get() {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!c) return EOF;
        p++;
        return c;
    }
    void unget(int c) {
        if (c != EOF) p--;
    }
    void done() { in->rbuf = p; }
};

bool reads_buffer(const MIOFILE* in) { return !in->f && in->rbuf; }

template <typename SOURCE>
int scan_cdata_from(SOURCE& src, char* buf, int capacity) {
    // The section is always read through its "]]>", also when its content does not fit, so
    // that an over-long section does not swallow the rest of the document.
    long total = 0;
    long stored = 0;
    char w0 = 0, w1 = 0;
    for (;;) {
        int c = src.get();
        if (at_end(c)) {
            if (capacity > 0) buf[stored < capacity ? stored : capacity - 1] = 0;
            return XML_ITEM_EOF;
        }
        total++;
        if (stored < capacity - 1) buf[stored++] = static_cast<char>(c);
        if (c == '>' && w0 == ']' && w1 == ']') {
            long content = total - 3;
            if (content <= capacity - 1) {
                buf[content] = 0;
                return XML_ITEM_CDATA;
            }
            if (capacity > 0) buf[stored] = 0;
            return XML_ITEM_OVERFLOW;
        }
        w0 = w1;
        w1 = static_cast<char>(c);
    }
}

template <typename SOURCE>
int scan_comment_from(SOURCE& src) {
    // Only the last three bytes can complete "-->", so a three-byte window is enough.
    char w0 = 0, w1 = 0;
    for (;;) {
        int c = src.get();
        if (at_end(c)) return XML_ITEM_EOF;
        if (c == '>' && w0 == '-' && w1 == '-') return XML_ITEM_COMMENT;
        w0 = w1;
        w1 = static_cast<char>(c);
    }
}

template <typename SOURCE>
int scan_markup_from(SOURCE& src, int c, char* buf, int capacity, char* attr_buf, int attr_capacity) {
    char* const start = buf;
    int remaining = capacity;
    int attr_remaining = attr_capacity;
    char* attr = attr_buf;
    bool seen_space = false;
    char first[8];
    int nread = 0;
    for (;; c = src.get()) {
        if (at_end(c)) {
            *buf = 0;
            if (attr && attr_capacity > 0) *attr = 0;
            return XML_ITEM_EOF;
        }
        if (nread < 8) first[nread] = static_cast<char>(c);
        nread++;
        if (nread == 3 && !memcmp(first, "!--", 3)) return scan_comment_from(src);
        if (nread == 8 && !memcmp(first, "![CDATA[", 8)) return scan_cdata_from(src, start, capacity - 8);
        if (c == '>') {
            *buf = 0;
            if (attr && attr_capacity > 0) *attr = 0;
            return XML_ITEM_TAG;
        }
        bool to_name;
        bool to_attr = false;
        if (is_ascii_space(c)) {
            // The blank after the name separates it from the attributes; later ones belong
            // to the attribute text.
            to_name = false;
            to_attr = seen_space;
            seen_space = true;
        } else if (c == '/') {
            to_name = true;
        } else {
            to_name = !seen_space;
            to_attr = seen_space;
        }
        if (to_name) {
            if (--remaining <= 0) {
                *buf = 0;
                if (attr && attr_capacity > 0) *attr = 0;
                return XML_ITEM_OVERFLOW;
            }
            *buf++ = static_cast<char>(c);
        } else if (to_attr && attr) {
            if (--attr_remaining > 0) *attr++ = static_cast<char>(c);
            else attr_remaining = 0;
        }
    }
}

// After "<". Only an item beginning with "!" can be a comment or a CDATA section; every
// other tag takes the short way: its name up to the first whitespace, then attribute bytes,
// where a "/" still goes to the name.
template <typename SOURCE>
int scan_tag_from(SOURCE& src, char* buf, int capacity, char* attr_buf, int attr_capacity) {
    if (capacity > 0) buf[0] = 0;
    int c = src.get();
    if (c == '!') return scan_markup_from(src, c, buf, capacity, attr_buf, attr_capacity);
    char* name = buf;
    int remaining = capacity;
    char* attr = attr_buf;
    int attr_remaining = attr_capacity;
    auto finish = [&](int kind) {
        *name = 0;
        if (attr && attr_capacity > 0) *attr = 0;
        return kind;
    };
    for (;; c = src.get()) {
        if (at_end(c)) return finish(XML_ITEM_EOF);
        if (c == '>') return finish(XML_ITEM_TAG);
        if (is_ascii_space(c)) break;
        if (--remaining <= 0) return finish(XML_ITEM_OVERFLOW);
        *name++ = static_cast<char>(c);
    }
    for (;;) {
        c = src.get();
        if (at_end(c)) return finish(XML_ITEM_EOF);
        if (c == '>') return finish(XML_ITEM_TAG);
        if (c == '/') {
            if (--remaining <= 0) return finish(XML_ITEM_OVERFLOW);
            *name++ = static_cast<char>(c);
        } else if (attr) {
            if (--attr_remaining > 0) {
                *attr++ = static_cast<char>(c);
            } else {
                attr_remaining = 0;
            }
        }
    }
}

template <typename SOURCE>
int get_aux_from(SOURCE& src, char* buf, int capacity, char* attr_buf, int attr_capacity) {
    // Stale attributes from an earlier tag must not be taken for this item's.
    if (attr_buf && attr_capacity > 0) attr_buf[0] = 0;
    for (;;) {
        int c;
        do {
            c = src.get();
        } while (is_ascii_space(c));
        if (at_end(c)) return XML_ITEM_EOF;
        if (c == '<') {
            int kind = scan_tag_from(src, buf, capacity, attr_buf, attr_capacity);
            if (kind == XML_ITEM_COMMENT) continue;
            if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return kind;
            // A tag's name never takes in whitespace; only CDATA content can hold some.
            if (kind == XML_ITEM_CDATA) strip_whitespace(buf);
            return kind;
        }
        if (capacity < 2) {
            if (capacity == 1) buf[0] = 0;
            return XML_ITEM_OVERFLOW;
        }
        int n = 0;
        buf[n++] = static_cast<char>(c);
        for (;;) {
            c = src.get();
            if (at_end(c)) {
                buf[n] = 0;
                return XML_ITEM_EOF;
            }
            if (c == '<') {
                src.unget(c);
                // Leading whitespace was skipped before the first byte was stored.
                while (n > 0 && is_ascii_space(static_cast<unsigned char>(buf[n - 1]))) n--;
                buf[n] = 0;
                return XML_ITEM_DATA;
            }
            if (n >= capacity - 1) {
                // Kept terminated: callers may look at the buffer even after a failure.
                buf[n] = 0;
                return XML_ITEM_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
        }
    }
}

}  // namespace

int XML_PARSER::get_aux(char* buf, int capacity, char* attr_buf, int attr_capacity) {
    if (reads_buffer(in)) {
        BUFFER_BYTES b(in);
        int r = get_aux_from(b, buf, capacity, attr_buf, attr_capacity);
        b.done();
        return r;
    }
    STREAM_BYTES s{in};
    return get_aux_from(s, buf, capacity, attr_buf, attr_capacity);
}

int XML_PARSER::scan_tag(char* buf, int capacity, char* attr_buf, int attr_capacity) {
    if (reads_buffer(in)) {
        BUFFER_BYTES b(in);
        int r = scan_tag_from(b, buf, capacity, attr_buf, attr_capacity);
        b.done();
        return r;
    }
    STREAM_BYTES s{in};
    return scan_tag_from(s, buf, capacity, attr_buf, attr_capacity);
}

int XML_PARSER::scan_comment() {
    if (reads_buffer(in)) {
        BUFFER_BYTES b(in);
        int r = scan_comment_from(b);
        b.done();
        return r;
    }
    STREAM_BYTES s{in};
    return scan_comment_from(s);
}

int XML_PARSER::scan_cdata(char* buf, int capacity) {
    if (reads_buffer(in)) {
        BUFFER_BYTES b(in);
        int r = scan_cdata_from(b, buf, capacity);
        b.done();
        return r;
    }
    STREAM_BYTES s{in};
    return scan_cdata_from(s, buf, capacity);
}

bool XML_PARSER::next_tag(char* attr_buf, int attr_capacity) {
    int kind = get_aux(current_tag, XML_TAG_BUF_LEN, attr_buf, attr_capacity);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return true;
    last_was_tag = (kind == XML_ITEM_TAG);
    if (strnlen(current_tag, XML_MAX_ITEM_LEN + 1) > static_cast<size_t>(XML_MAX_ITEM_LEN)) {
        current_tag[XML_MAX_ITEM_LEN] = 0;
    }
    return false;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[256];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind != XML_ITEM_TAG) {
        if (kind == XML_ITEM_DATA || kind == XML_ITEM_CDATA) last_was_tag = false;
        return false;
    }
    if (strstr(buf, "?xml")) {
        kind = get_aux(buf, sizeof(buf), nullptr, 0);
        if (kind != XML_ITEM_TAG) {
            if (kind == XML_ITEM_DATA || kind == XML_ITEM_CDATA) last_was_tag = false;
            return false;
        }
    }
    last_was_tag = true;
    return !strcmp(buf, name);
}

namespace {

// current_tag is "name/": a self-closing element, written with or without a blank.
bool is_self_closing(const char* tag, const char* name) {
    // Record readers try every field name on every tag: stop at the first differing byte.
    while (*name && *tag == *name) {
        tag++;
        name++;
    }
    return !*name && tag[0] == '/' && tag[1] == 0;
}

// The string readers' common tail, reading straight into `buf`.
bool read_str_content(XML_PARSER& xp, const char* name, char* buf, int capacity) {
    char end_tag[256];
    make_end_tag(name, end_tag, sizeof(end_tag));
    int kind = xp.get_aux(buf, capacity, nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        xp.last_was_tag = true;
        if (strcmp(buf, end_tag)) return false;
        buf[0] = 0;
        return true;
    }
    char closing[256];
    int closing_kind = xp.get_aux(closing, sizeof(closing), nullptr, 0);
    if (closing_kind == XML_ITEM_EOF || closing_kind == XML_ITEM_OVERFLOW) return false;
    xp.last_was_tag = (closing_kind == XML_ITEM_TAG);
    if (closing_kind != XML_ITEM_TAG || strcmp(closing, end_tag)) return false;
    if (kind == XML_ITEM_DATA) xml_unescape(buf);
    return true;
}

}  // namespace

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int capacity) {
    if (capacity <= 0) return false;
    // Read into scratch space so that a failure leaves the caller's buffer as it was.
    char local[XML_TAG_BUF_LEN];
    std::unique_ptr<char[]> heap;
    char* scratch = local;
    if (capacity > XML_TAG_BUF_LEN) {
        heap.reset(new char[static_cast<size_t>(capacity)]);
        scratch = heap.get();
    }
    if (!read_str_content(*this, name, scratch, capacity)) return false;
    memcpy(buf, scratch, strlen(scratch) + 1);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int capacity) {
    if (is_self_closing(current_tag, name)) {
        if (capacity > 0) buf[0] = 0;
        return true;
    }
    if (differs(current_tag, name)) return false;
    return parse_str_aux(name, buf, capacity);
}

bool XML_PARSER::parse_string(const char* name, std::string& str) {
    if (is_self_closing(current_tag, name)) {
        str.clear();
        return true;
    }
    if (differs(current_tag, name)) return false;
    // Left uninitialised: clearing 256 KB for every string field would dominate the parse.
    const int capacity = 262144;
    std::unique_ptr<char[]> tmp(new char[capacity]);
    if (!read_str_content(*this, name, tmp.get(), capacity)) return false;
    str = tmp.get();
    return true;
}

int XML_PARSER::read_number_text(const char* name, char* text, int capacity) {
    if (differs(current_tag, name)) return -1;
    int kind = get_aux(text, capacity, nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return -1;
    if (kind == XML_ITEM_TAG) {
        last_was_tag = true;
        char end_tag[256];
        make_end_tag(name, end_tag, sizeof(end_tag));
        return strcmp(text, end_tag) ? -1 : 1;
    }
    last_was_tag = false;
    return 0;
}

bool XML_PARSER::read_end_tag(const char* name) {
    char buf[256];
    char end_tag[256];
    make_end_tag(name, end_tag, sizeof(end_tag));
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    last_was_tag = (kind == XML_ITEM_TAG);
    return last_was_tag && !strcmp(buf, end_tag);
}

namespace {

// Each conversion takes the whole text and fails on errno, leaving the value alone.
bool convert(const char* text, int& value) {
    char* end;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno || *end) return false;
    // long is wider than int here: a value int cannot hold is out of range too.
    if (v > 2147483647L || v < -2147483647L - 1) return false;
    value = static_cast<int>(v);
    return true;
}

bool convert(const char* text, double& value) {
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || *end) return false;
    value = v;
    return true;
}

bool convert(const char* text, unsigned long& value) {
    char* end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || *end) return false;
    value = v;
    return true;
}

bool convert(const char* text, unsigned long long& value) {
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end) return false;
    value = v;
    return true;
}

}  // namespace

template <typename T>
bool XML_PARSER::parse_number(const char* name, T& value) {
    char text[256];
    int r = read_number_text(name, text, sizeof(text));
    if (r < 0) return false;
    if (r == 1) {
        value = 0;
        return true;
    }
    T v;
    if (!convert(text, v)) return false;
    if (!read_end_tag(name)) return false;
    value = v;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& value) { return parse_number(name, value); }

bool XML_PARSER::parse_double(const char* name, double& value) {
    return parse_number(name, value);
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& value) {
    return parse_number(name, value);
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& value) {
    return parse_number(name, value);
}

bool XML_PARSER::parse_bool(const char* name, bool& value) {
    if (is_self_closing(current_tag, name)) {
        value = true;
        return true;
    }
    if (differs(current_tag, name)) return false;
    char text[256];
    int kind = get_aux(text, sizeof(text), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        last_was_tag = true;
        return false;
    }
    last_was_tag = false;
    char* end;
    long v = strtol(text, &end, 0);
    if (*end) return false;
    if (!read_end_tag(name)) return false;
    value = (v != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose && unexpected_items.allow()) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    }
    if (strchr(tag, '/')) return;
    // The open elements, innermost last. An explicit stack rather than recursion: a deeply
    // nested input must not exhaust the thread's stack.
    std::vector<std::string> open;
    open.emplace_back(tag);
    char buf[256];
    for (;;) {
        int c = in->_getc();
        if (at_end(c)) return;
        if (c != '<') continue;
        if (scan_tag(buf, sizeof(buf), nullptr, 0) != XML_ITEM_TAG) continue;
        if (buf[0] == '/' && open.back() == buf + 1) {
            open.pop_back();
            if (open.empty()) return;
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf);
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(current_tag);
    if (n && current_tag[n - 1] == '/') {
        out = std::string("<") + current_tag + ">";
        return 0;
    }
    if (strchr(current_tag, '/')) return ERR_XML_SYNTAX;
    out = std::string("<") + current_tag + ">";
    const std::string closing = std::string("</") + current_tag + ">";
    char buf[1024];
    size_t len = 0;
    while (len < sizeof(buf) - 1) {
        int c = in->_getc();
        if (at_end(c)) return ERR_XML_SYNTAX;
        buf[len++] = static_cast<char>(c);
        buf[len] = 0;
        // Checking the tail after every byte finds the first occurrence, as a full search would.
        if (len >= closing.size() && !memcmp(buf + len - closing.size(), closing.data(), closing.size())) {
            buf[len - closing.size()] = 0;
            strip_whitespace(buf);
            out += buf;
            out += closing;
            return 0;
        }
    }
    return ERR_XML_SYNTAX;
}
