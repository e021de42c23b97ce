/*
 * Reads and writes single-line XML elements. parse_xml_line turns a line into an XML_LINE, whose
 * attributes get and has then search in order; xml_element builds such a line without the final
 * newline. Values are escaped on writing and unescaped on reading.
 */
#include "xml_lines.h"

#include <ctype.h>

#include "sim_text.h"

namespace sim {

std::string XML_LINE::get(const std::string& name, const std::string& fallback) const {
    for (const auto& a : attributes)
        if (a.first == name) return a.second;
    return fallback;
}

bool XML_LINE::has(const std::string& name) const {
    for (const auto& a : attributes)
        if (a.first == name) return true;
    return false;
}

bool parse_xml_line(const std::string& raw, XML_LINE& e) {
    std::string line = trim(raw);
    // Cleared before any check; a later failure can leave the tag and some attributes filled in,
    // so use the element only after true.
    e = XML_LINE();
    if (line.size() < 3 || line[0] != '<' || line.back() != '>') return false;
    if (line[1] == '?' || line[1] == '!') return false;
    size_t i = 1;
    if (line[i] == '/') {
        e.closing = true;
        i++;
    }
    size_t start = i;
    while (i < line.size() && (isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-' || line[i] == ':'))
        i++;
    e.tag = line.substr(start, i - start);
    if (e.tag.empty()) return false;
    for (;;) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
        if (i >= line.size()) return false;
        // Either character ends the scan, so an opening tag and a self-closing one give the same
        // result.
        if (line[i] == '/' || line[i] == '>') return true;
        size_t name_start = i;
        while (i < line.size() && line[i] != '=' && !isspace(static_cast<unsigned char>(line[i]))) i++;
        std::string name = line.substr(name_start, i - name_start);
        if (i >= line.size() || line[i] != '=' || i + 1 >= line.size() || line[i + 1] != '"') return false;
        i += 2;
        // The value runs to the next raw quote and is unescaped only after the cut, so an escaped
        // quote inside it does not end it early.
        size_t end = line.find('"', i);
        if (end == std::string::npos) return false;
        e.attributes.emplace_back(name, xml_unescape(line.substr(i, end - i)));
        i = end + 1;
    }
}

std::string xml_element(int indent, const std::string& tag,
                        const std::vector<std::pair<std::string, std::string>>& attributes, bool open) {
    std::string s(static_cast<size_t>(indent), ' ');
    s += "<" + tag;
    for (const auto& a : attributes) s += " " + a.first + "=\"" + xml_escape(a.second) + "\"";
    s += open ? ">" : "/>";
    return s;
}

}  // namespace sim
