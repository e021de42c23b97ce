// XML_PARSER, a small pull parser over a MIOFILE. The free helpers that work on whole strings
// or on a stdio FILE (parse_str on a message, xml_escape, dup_element, ...) are in xml_util.h,
// included here.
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

#include <cstring>
#include <string>

#include "miofile.h"
#include "warning_cap.h"
#include "xml_util.h"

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
    // Warnings about unexpected items written while reading this input (skip_unexpected and
    // the record readers): the first ten are written, the rest counted, and the destructor
    // writes one line with their number.
    WARNING_CAP unexpected_items;

    explicit XML_PARSER(MIOFILE* in);
    ~XML_PARSER();
    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;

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
    bool tag_is(const char* name) const {
        return current_tag[0] == name[0] && !strcmp(current_tag, name);
    }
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
    // The numeric readers' common body; T is int, double, unsigned long or unsigned long long.
    template <typename T>
    bool parse_number(const char* name, T& value);
};

#endif
