// Element helpers that work on a whole string or on a stdio FILE rather than through the pull
// parser: first-match field extractors for short messages, an attribute extractor, entity
// escaping and un-escaping, in-place string edits, and functions that copy an element out of
// a file. parse.h includes this header.
//
// None keeps state; none prints except the MIOFILE form of copy_element_contents. Results are
// ERR_* codes (0 for success) or bool; heap strings handed out are malloc'ed and the caller
// frees them.
#ifndef HAVREL_LIB_XML_UTIL_H
#define HAVREL_LIB_XML_UTIL_H

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "miofile.h"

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
// The same from a MIOFILE: on its FILE when it has one, else on its read buffer, whose
// position ends where the FILE's would.
int dup_element(MIOFILE& in, const char* tag_name, char** out);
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
