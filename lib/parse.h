// XML_PARSER, a small pull parser over a MIOFILE, and free helpers that work on whole strings
// or on a stdio FILE.
//
// The parser hands out one item at a time (a tag, a run of text or a CDATA section; comments
// are skipped). It builds no tree, knows no namespaces, decodes only the five named entities
// and decimal character references, and treats a tag's attributes as one uninterpreted string.
//
// A record reader is a loop:
//     while (!xp.next_tag()) {
//         if (!xp.last_was_tag) continue;            // stray text
//         if (xp.tag_is("/record")) return 0;
//         if (xp.parse_str("name", name, sizeof(name))) continue;
//         if (xp.parse_int("count", count)) continue;
//         xp.skip_unexpected(xp.current_tag, true, "RECORD::parse");
//     }
//     return ERR_XML_SYNTAX;
// The parse_* members do nothing and return false unless current_tag is their name; on
// success the element's content and end tag have been consumed. A false result leaves the
// target unchanged (input may still have been consumed).
//
// Ownership and threads: the parser does not own its MIOFILE; a parser and its stream belong
// to one thread at a time. The free functions keep no state.
#ifndef HAVREL_LIB_PARSE_H
#define HAVREL_LIB_PARSE_H

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "miofile.h"

// Item kinds returned by the low-level readers.
constexpr int XML_ITEM_COMMENT = 1;   // a comment was read and dropped (internal)
constexpr int XML_ITEM_EOF = 2;       // input ended (or a zero byte) before the item was complete
constexpr int XML_ITEM_CDATA = 3;     // a CDATA section; the buffer holds its content
constexpr int XML_ITEM_TAG = 4;       // a tag; the buffer holds its name, "/" characters kept
constexpr int XML_ITEM_DATA = 5;      // character data (not un-escaped)
constexpr int XML_ITEM_OVERFLOW = 6;  // the item did not fit the buffer

constexpr int XML_TAG_BUF_LEN = 4096;
// next_tag never leaves a longer item in current_tag.
constexpr int XML_MAX_ITEM_LEN = 246;

class XML_PARSER {
public:
    // The item last read by next_tag: a tag's name (an end tag as "/name", a self-closing tag
    // as "name/"), or the text of a text or CDATA item; at most 246 characters.
    char current_tag[XML_TAG_BUF_LEN];
    // Whether the last item read by next_tag was a tag.
    bool last_was_tag;
    MIOFILE* in;  // not owned

    explicit XML_PARSER(MIOFILE* in);

    // Reads the next item into buf (capacity includes the terminator), skipping whitespace and
    // comments; a tag's attribute text goes to attr_buf when given. Returns an XML_ITEM_* kind
    // (never XML_ITEM_COMMENT). Tag and CDATA items are stripped of surrounding whitespace.
    int get_aux(char* buf, int capacity, char* attr_buf, int attr_capacity);
    // Reads the rest of a tag after "<". Returns TAG, COMMENT, CDATA, EOF or OVERFLOW.
    int scan_tag(char* buf, int capacity, char* attr_buf = nullptr, int attr_capacity = 0);
    // Skips to the end of a comment after "<!--". Returns COMMENT or EOF.
    int scan_comment();
    // Reads a CDATA section's content after "<![CDATA[". Returns CDATA or EOF.
    int scan_cdata(char* buf, int capacity);

    // Reads the next item into current_tag. Returns true when none could be read (end of input
    // or overflow): the caller gives up with ERR_XML_SYNTAX.
    bool next_tag(char* attr_buf = nullptr, int attr_capacity = 0);
    // current_tag equals `name` exactly.
    bool tag_is(const char* name) const { return !strcmp(current_tag, name); }
    // Reads the document's first tag, skipping one "<?xml ...?>" declaration; true when it is
    // `name`. Does not touch current_tag.
    bool parse_start(const char* name);

    // String field. "<name/>" and "<name />" give "". Text is un-escaped, CDATA kept as is.
    // Names must be shorter than 255 characters.
    bool parse_str(const char* name, char* buf, int capacity);
    bool parse_string(const char* name, std::string& str);
    // Numeric fields: the whole text must convert (base 0 for the integers: "0x1a" is hex, a
    // leading 0 octal) without errno; "<name></name>" gives 0; self-closing is not accepted.
    bool parse_int(const char* name, int& value);
    bool parse_double(const char* name, double& value);
    bool parse_ulong(const char* name, unsigned long& value);
    bool parse_ulonglong(const char* name, unsigned long long& value);
    // Boolean field: "<name/>" is true; otherwise an integer (base 0), true when non-zero.
    // "<name></name>" gives false (and consumes the end tag); words like "true" are refused.
    bool parse_bool(const char* name, bool& value);
    // The common tail of the string readers, after the start tag `name` was read.
    bool parse_str_aux(const char* name, char* buf, int capacity);

    // Skips an element the caller does not know, nested elements of the same name included.
    // With `verbose`, writes "Unrecognized XML tag '<%s>' in %s; skipping" to stderr.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // Copies the current element (start tag already read) into `out` as text, without its
    // attributes; at most 1023 bytes of content. Returns 0 or ERR_XML_SYNTAX.
    int copy_element(std::string& out);

private:
    // Reads one item into a fixed scratch buffer for the numeric readers: 0 when the value
    // text is in `text`, 1 for an empty element (end tag read), -1 on failure.
    int read_number_text(const char* name, char* text, int capacity);
    bool read_end_tag(const char* name);
};

// --- Free functions on whole strings -------------------------------------------------------

// First-match string field: `tag` includes its brackets ("<soft_link>"). The value lies
// between the first ">" at or after the tag and the next "<"; it is cut to capacity - 1
// bytes, stripped and un-escaped.
bool parse_str(const char* text, const char* tag, char* buf, int capacity);
bool parse_str(const char* text, const char* tag, std::string& str);

// First-match numeric fields; `tag` includes its brackets. The number right after the tag is
// converted (strtol base 0 / strtod) without requiring it to end anywhere; errno (or, for
// parse_double, a non-finite value) fails. The target is unchanged on false.
inline bool parse_int(const char* text, const char* tag, int& value) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    errno = 0;
    long v = strtol(p + strlen(tag), nullptr, 0);
    if (errno) return false;
    if (v > 2147483647L || v < -2147483647L - 1) return false;
    value = static_cast<int>(v);
    return true;
}
inline bool parse_double(const char* text, const char* tag, double& value) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    errno = 0;
    double v = strtod(p + strlen(tag), nullptr);
    if (errno || !std::isfinite(v)) return false;
    value = v;
    return true;
}
// First-match boolean field; `name` is bare. "<name/>" or "<name />" is true, else the
// integer after "<name>" (base 0), true when non-zero.
bool parse_bool(const char* text, const char* name, bool& value);
// Sets buf to the double-quoted value after `attr_name` in an attribute text (at most
// capacity - 1 bytes); "" when anything is missing.
void parse_attr(const char* attr_text, const char* attr_name, char* buf, int capacity);

// Decodes &lt; &gt; &quot; &apos; &amp; and decimal "&#NNN;" in place. Only decimal references
// are understood: "&#x41;" becomes a zero byte, which ends the string.
void xml_unescape(char* str);
void xml_unescape(std::string& str);
// "&" -> "&amp;", "<" -> "&lt;", bytes >= 128 and \t \n \r -> "&#N;", other control bytes
// dropped. Output is cut so that it never needs more than `capacity` bytes; always terminated.
void xml_escape(const char* in, char* out, int capacity);
// Only the rule for bytes >= 128.
void non_ascii_escape(const char* in, char* out, int capacity);

// Appends `text` to the malloc'ed (or null) string `str`. Returns 0, or ERR_MALLOC with `str`
// freed and set to null.
int strcatdup(char*& str, const char* text);

// Replaces the first occurrence of `old_text` in `str` (which must have room for the
// longer result). False when there is none.
bool str_replace(char* str, const char* old_text, const char* new_text);
// Removes from the first `start` through the next `end` inclusive. False when either is
// missing.
bool remove_element(char* str, const char* start, const char* end);
// Replaces what lies between the first `start` and the next `end` by `replacement` (`str`
// must have room). Nothing happens when either is missing.
void replace_element_contents(char* str, const char* start, const char* end,
                              const char* replacement);
// With "<venue name=\"NAME\">" in `in`, copies what follows it up to "</venue"; otherwise
// copies `in` with every "<venue" ... "</venue>" block removed. At most capacity - 1 bytes.
void extract_venue(const char* in, const char* venue_name, char* out, int capacity);
// Copies the next line of the string at `pos` (without its newline, at most capacity - 1
// bytes) and moves `pos` past it. Null when no newline remains.
char* sgets(char* buf, int capacity, const char*& pos);

// --- Free functions on stdio FILEs and MIOFILEs --------------------------------------------

// The parser has just read "<tag_name>" from a MIOFILE over `in`: copies the element verbatim,
// line by line, as "<tag_name>\n" ... "</tag_name>\n" into a malloc'ed string (*out, which the
// caller frees). Returns 0, ERR_MALLOC, or ERR_XML_SYNTAX at end of input.
int dup_element(FILE* in, const char* tag_name, char** out);
// Lines up to the one containing `end_tag` (not copied) into a malloc'ed string (*out).
// Returns 0, ERR_MALLOC or ERR_XML_SYNTAX.
int dup_element_contents(FILE* in, const char* end_tag, char** out);
// Copies `in` to `out` to the end. Returns 0 or ERR_FWRITE.
int copy_stream(FILE* in, FILE* out);

// Lines up to the one containing `end_tag` (which is not copied). Returns 0, or ERR_XML_SYNTAX
// at end of input or when the buffer would overflow.
int copy_element_contents(FILE* in, const char* end_tag, char* buf, size_t capacity);
int copy_element_contents(FILE* in, const char* end_tag, std::string& str);
int copy_element_contents(MIOFILE& in, const char* end_tag, char* buf, size_t capacity);
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& str);

// Skips an unknown element whose start tag is on `line` (read with fgets). Returns 0, or
// ERR_XML_SYNTAX for a line without a tag or when the input ends first.
int skip_unrecognized(const char* line, MIOFILE& in);

#endif
