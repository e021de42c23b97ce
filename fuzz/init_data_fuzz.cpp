// The client's init data: the whole file as the runtime reads it, and its nested records
// (host, coprocessors, proxy, preferences) read from memory.
#include <stdio.h>

#include <string>

#include "app_ipc.h"
#include "coproc.h"
#include "fuzz_support.h"
#include "hostinfo.h"
#include "miofile.h"
#include "parse.h"
#include "prefs.h"
#include "proxy_info.h"

namespace {

// A record reader called at its start tag, as its caller does.
template <typename READ>
void read_record(const std::string& text, READ read) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (!xp.next_tag()) read(xp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes = fuzz_bytes(data, size);
    FILE* f = fmemopen(size ? &bytes[0] : nullptr, size, "r");
    if (f) {
        APP_INIT_DATA aid;
        parse_init_data_file(f, aid);
        fclose(f);
        char summary[1024];
        aid.host_info.coprocs.summary_string(summary, sizeof(summary));
    }
    std::string text = fuzz_text(data, size);
    read_record(text, [](XML_PARSER& xp) {
        HOST_INFO h;
        h.parse(xp, false);
    });
    read_record(text, [](XML_PARSER& xp) {
        COPROCS c;
        c.parse(xp);
    });
    read_record(text, [](XML_PARSER& xp) {
        PROXY_INFO p;
        p.parse(xp);
    });
    read_record(text, [](XML_PARSER& xp) {
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        bool found_venue = false;
        prefs.parse(xp, "home", found_venue, mask);
    });
    return 0;
}
