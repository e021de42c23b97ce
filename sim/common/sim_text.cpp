/*
 * Splits, tests, parses and escapes text, building new strings and leaving its inputs alone. The
 * functions keep no state between calls; iequals rests on lower, and json_string_array uses format
 * for control bytes. The two number parsers write their output argument only after the whole text
 * is accepted, so a caller's earlier value survives a failure.
 */
#include "sim_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace sim {

std::string trim(const std::string& s) {
    // The kept range is [b, e); blank-only text ends with b == e and gives an empty string. The
    // casts are needed because isspace is undefined for negative char values.
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

std::vector<std::string> split_words(const std::string& s) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The check drops the empty words that leading or repeated separators would give: "  a
            // b" yields "a" and "b".
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop ends once start reaches the size, so a closing line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Unlike split_words, this keeps empty fields: "a,,b" gives three parts and empty text gives
    // one empty part.
    for (;;) {
        size_t p = s.find(separator, start);
        if (p == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first, since the subtraction would wrap around for a suffix longer
    // than the text.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // writing pass. An error or empty output gives an empty string.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte holds the terminating zero that vsnprintf writes; the second resize cuts
        // it off again.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

bool parse_long(const std::string& s, long long& value) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a failure here.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || !end || *end) return false;
    value = v;
    return true;
}

bool parse_double(const std::string& s, double& value) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    if (errno || !end || *end) return false;
    value = v;
    return true;
}

std::string json_string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) {
        if (i) out += ",";
        out += '"';
        // With a signed char, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
        // escaped instead of copied.
        for (unsigned char c : items[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f) out += format("\\u%04x", c);
                    else out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    out += "]";
    return out;
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // XML parsers turn raw line breaks and tabs in attribute values into blanks; numeric
            // references preserve them.
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string xml_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (!ent.empty() && ent[0] == '#') {
            long code = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? strtol(ent.c_str() + 2, nullptr, 16)
                                                                           : strtol(ent.c_str() + 1, nullptr, 10);
            out += static_cast<char>(code);
        } else {
            // An unknown entity is copied whole, with its & and semicolon.
            out += s.substr(i, semi - i + 1);
        }
        // Continues after the semicolon, so decoded text is not decoded again: "&amp;lt;" becomes
        // "&lt;", not "<".
        i = semi;
    }
    return out;
}

std::string unescape_text(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == 'n') { out += '\n'; i++; continue; }
            if (n == 't') { out += '\t'; i++; continue; }
            if (n == '\\') { out += '\\'; i++; continue; }
        }
        // Unknown escapes and a lone final backslash reach this line and keep their backslash.
        out += s[i];
    }
    return out;
}

std::string quote_value(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace sim
