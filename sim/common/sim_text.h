// Small string helpers for the simulators: splitting, trimming, number parsing, escaping.
// All functions are pure and thread-safe.
#ifndef SIM_COMMON_SIM_TEXT_H
#define SIM_COMMON_SIM_TEXT_H

#include <string>
#include <vector>

namespace sim {

std::string trim(const std::string& s);
// Words separated by blanks or tabs.
std::vector<std::string> split_words(const std::string& s);
// Lines without their line feed; a final line without one is included when not empty.
std::vector<std::string> split_lines(const std::string& s);
std::vector<std::string> split(const std::string& s, char separator);
std::string join(const std::vector<std::string>& parts, const std::string& separator);
bool starts_with(const std::string& s, const std::string& prefix);
bool ends_with(const std::string& s, const std::string& suffix);
bool contains(const std::string& s, const std::string& part);
std::string lower(const std::string& s);
bool iequals(const std::string& a, const std::string& b);
// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whole-string numbers; false when the text is empty or has anything else in it.
bool parse_long(const std::string& s, long long& value);
bool parse_double(const std::string& s, double& value);

// One JSON array of strings on one line; bytes outside ASCII are copied as they are.
std::string json_string_array(const std::vector<std::string>& items);
// XML attribute escaping (&, <, >, ") and its inverse (also numeric references).
std::string xml_escape(const std::string& s);
std::string xml_unescape(const std::string& s);
// Backslash escapes of guest-script text: \n, \t and \\.
std::string unescape_text(const std::string& s);
// The escaping of showvminfo --machinereadable values: " and \ get a backslash.
std::string quote_value(const std::string& s);

}  // namespace sim

#endif
