// The XML pull parser and the free element functions over arbitrary text.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "miofile.h"
#include "parse.h"
#include "xml_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz_text(data, size);
    {
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        char attrs[256];
        int items = 0;
        // The cap bounds the work on one input. Items that are not tags count towards it too,
        // since the counter moves before they are skipped.
        while (!xp.next_tag(attrs, sizeof(attrs)) && items++ < 100000) {
            if (!xp.last_was_tag) continue;
            char s[64];
            std::string str;
            int i;
            double d;
            unsigned long ul;
            unsigned long long ull;
            bool b;
            // Each reader tries the current tag as its own name, as record readers do.
            std::string name = xp.current_tag;
            // The chain stops at the first reader that returns true, so a later one runs only on a
            // tag that all the earlier ones declined.
            if (xp.parse_int(name.c_str(), i) || xp.parse_double(name.c_str(), d) ||
                xp.parse_ulong(name.c_str(), ul) || xp.parse_ulonglong(name.c_str(), ull) ||
                xp.parse_bool(name.c_str(), b) || xp.parse_str(name.c_str(), s, sizeof(s)) ||
                xp.parse_string(name.c_str(), str)) {
                continue;
            }
            // The counter has already moved on, so this happens at items 3, 6, 9 and so on, and
            // only when no reader took the tag. Other declined tags are left for next_tag to
            // continue from.
            if (items % 3 == 0) xp.skip_unexpected(xp.current_tag, false, "fuzz");
        }
    }
    // The free functions search a text for an element by its tag.
    const char* tags[] = {"<a>", "<n>", "<soft_link>", "<wss>"};
    for (const char* tag : tags) {
        char buf[256];
        std::string str;
        int i;
        double d;
        bool b;
        parse_str(text.c_str(), tag, buf, sizeof(buf));
        parse_str(text.c_str(), tag, str);
        parse_int(text.c_str(), tag, i);
        parse_double(text.c_str(), tag, d);
        // Skips the opening bracket, so "<wss>" is passed as "wss>".
        parse_bool(text.c_str(), tag + 1, b);
    }
    char attr[64];
    parse_attr(text.c_str(), "name", attr, sizeof(attr));
    // This overload edits a character buffer in place, so it gets a writable copy with its own
    // terminating zero.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    xml_unescape(copy.data());
    std::string unescaped = text;
    xml_unescape(unescaped);
    // Six output bytes for each input byte plus the terminator: 10 bytes of text get a buffer of
    // 61.
    std::vector<char> escaped(text.size() * 6 + 1);
    xml_escape(text.c_str(), escaped.data(), static_cast<int>(escaped.size()));
    std::vector<char> ascii(text.size() * 6 + 1);
    non_ascii_escape(text.c_str(), ascii.data(), static_cast<int>(ascii.size()));
    char venue[4096];
    extract_venue(text.c_str(), "home", venue, sizeof(venue));
    const char* pos = text.c_str();
    char line[128];
    while (sgets(line, sizeof(line), pos)) {
    }
    return 0;
}
