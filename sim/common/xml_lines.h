// The restricted XML of the simulator's state files: one element per line, attributes in
// double quotes. Enough for files this program writes itself; not a general XML parser.
#ifndef SIM_COMMON_XML_LINES_H
#define SIM_COMMON_XML_LINES_H

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct XML_LINE {
    std::string tag;       // without '<' and '/'
    bool closing = false;  // </tag>
    std::vector<std::pair<std::string, std::string>> attributes;  // unescaped values

    std::string get(const std::string& name, const std::string& fallback = "") const;
    bool has(const std::string& name) const;
};

// Reads one line such as `  <Tag a="1" b="x &amp; y"/>`; false for anything else (prolog,
// comments, text).
bool parse_xml_line(const std::string& line, XML_LINE& element);
// `indent` blanks, then <tag a="..." .../> (or <tag ...> when `open`).
std::string xml_element(int indent, const std::string& tag,
                        const std::vector<std::pair<std::string, std::string>>& attributes, bool open = false);

}  // namespace sim

#endif
