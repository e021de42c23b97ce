#include "os_types.h"

#include <ctype.h>

namespace {

const size_t MIN_SHARED_BEGINNING = 3;

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The value after `label` when `line` begins with it, up to `end` when that follows.
bool value_after(const std::string& line, const char* label, std::string& value,
                 const char* end = nullptr) {
    std::string l = label;
    if (line.compare(0, l.size(), l) != 0) return false;
    value = line.substr(l.size());
    if (end) value = value.substr(0, value.find(end));
    value = trimmed(value);
    return true;
}

char folded(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

size_t shared_beginning(const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && folded(a[n]) == folded(b[n])) n++;
    return n;
}

}  // namespace

std::vector<std::string> os_type_ids(const std::string& listing) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        std::string value;
        if (!value_after(line, "ID / Description:", value, " -- ") &&
            !value_after(line, "ID:", value)) {
            continue;
        }
        if (!value.empty()) ids.push_back(value);
    }
    return ids;
}

std::vector<std::string> closest_os_types(const std::string& wanted,
                                          const std::vector<std::string>& known) {
    std::vector<std::string> close;
    for (const std::string& id : known) {
        if (id.size() == wanted.size() && shared_beginning(id, wanted) == id.size()) {
            close.push_back(id);
        }
    }
    if (!close.empty()) {
        if (close.size() > OS_TYPE_SUGGESTIONS) close.resize(OS_TYPE_SUGGESTIONS);
        return close;
    }
    size_t longest = 0;
    for (const std::string& id : known) {
        size_t n = shared_beginning(id, wanted);
        if (n > longest) longest = n;
    }
    if (longest < MIN_SHARED_BEGINNING) return close;
    for (const std::string& id : known) {
        if (shared_beginning(id, wanted) == longest && close.size() < OS_TYPE_SUGGESTIONS) {
            close.push_back(id);
        }
    }
    return close;
}
