/*
 * Builds a command's argument list and its log text in step, and extracts VirtualBox result codes
 * from tool output. The quotes that value() adds exist in the text only, so the argument itself
 * stays unquoted.
 */
#include "vbox_command.h"

#include <stdint.h>

VBOX_COMMAND& VBOX_COMMAND::word(const std::string& w) {
    args.push_back(w);
    text += w;
    text += ' ';
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::value(const std::string& v) {
    args.push_back(v);
    text += '"';
    text += v;
    text += "\" ";
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::no_trailing_space() {
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return *this;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int vbox_result_code(const std::string& output) {
    int code = 0;
    size_t mark = output.find("(0x");
    if (mark != std::string::npos) {
        size_t end = output.find(')', mark);
        if (end == std::string::npos) end = output.size();
        // Read like "%x": leading hex digits, the rest of the text up to ")" ignored.
        uint32_t value = 0;
        bool any = false;
        // At most eight digits are read, so the 32-bit value cannot overflow. "(0x80BB0007)"
        // becomes -2135228409, which equals VBOX_E_INVALID_OBJECT_STATE; a non-hex character ends
        // the number early.
        for (size_t i = mark + 3; i < end && i < mark + 3 + 8; ++i) {
            int d = hex_digit(output[i]);
            if (d < 0) break;
            value = value * 16 + static_cast<uint32_t>(d);
            any = true;
        }
        if (any) code = static_cast<int>(value);
    }
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) code = RPC_S_SERVER_UNAVAILABLE;
    return code;
}
