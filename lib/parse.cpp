#include "parse.h"

#include "error_numbers.h"
#include "str_util.h"

XML_PARSER::XML_PARSER(MIOFILE* in_) : last_was_tag(false), in(in_) { current_tag[0] = 0; }
int XML_PARSER::get_aux(char*, int, char*, int) { return XML_ITEM_EOF; }
int XML_PARSER::scan_tag(char*, int, char*, int) { return XML_ITEM_EOF; }
int XML_PARSER::scan_comment() { return XML_ITEM_EOF; }
int XML_PARSER::scan_cdata(char*, int) { return XML_ITEM_EOF; }
bool XML_PARSER::next_tag(char*, int) { return true; }
bool XML_PARSER::parse_start(const char*) { return false; }
bool XML_PARSER::parse_str(const char*, char*, int) { return false; }
bool XML_PARSER::parse_string(const char*, std::string&) { return false; }
bool XML_PARSER::parse_int(const char*, int&) { return false; }
bool XML_PARSER::parse_double(const char*, double&) { return false; }
bool XML_PARSER::parse_ulong(const char*, unsigned long&) { return false; }
bool XML_PARSER::parse_ulonglong(const char*, unsigned long long&) { return false; }
bool XML_PARSER::parse_bool(const char*, bool&) { return false; }
bool XML_PARSER::parse_str_aux(const char*, char*, int) { return false; }
void XML_PARSER::skip_unexpected(const char*, bool, const char*) {}
int XML_PARSER::copy_element(std::string&) { return ERR_XML_SYNTAX; }
int XML_PARSER::read_number_text(const char*, char*, int) { return -1; }
bool XML_PARSER::read_end_tag(const char*) { return false; }

bool parse_str(const char*, const char*, char*, int) { return false; }
bool parse_str(const char*, const char*, std::string&) { return false; }
bool parse_bool(const char*, const char*, bool&) { return false; }
void parse_attr(const char*, const char*, char* buf, int capacity) { if (capacity > 0) buf[0] = 0; }
void xml_unescape(char*) {}
void xml_unescape(std::string&) {}
void xml_escape(const char*, char* out, int capacity) { if (capacity > 0) out[0] = 0; }
void non_ascii_escape(const char*, char* out, int capacity) { if (capacity > 0) out[0] = 0; }
int strcatdup(char*&, const char*) { return 0; }
bool str_replace(char*, const char*, const char*) { return false; }
bool remove_element(char*, const char*, const char*) { return false; }
void replace_element_contents(char*, const char*, const char*, const char*) {}
void extract_venue(const char*, const char*, char* out, int capacity) { if (capacity > 0) out[0] = 0; }
char* sgets(char*, int, const char*&) { return nullptr; }
int dup_element(FILE*, const char*, char**) { return ERR_XML_SYNTAX; }
int dup_element_contents(FILE*, const char*, char**) { return ERR_XML_SYNTAX; }
int copy_stream(FILE*, FILE*) { return 0; }
int copy_element_contents(FILE*, const char*, char*, size_t) { return ERR_XML_SYNTAX; }
int copy_element_contents(FILE*, const char*, std::string&) { return ERR_XML_SYNTAX; }
int copy_element_contents(MIOFILE&, const char*, char*, size_t) { return ERR_XML_SYNTAX; }
int copy_element_contents(MIOFILE&, const char*, std::string&) { return ERR_XML_SYNTAX; }
int skip_unrecognized(const char*, MIOFILE&) { return ERR_XML_SYNTAX; }
