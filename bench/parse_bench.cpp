// Parsing a realistic init-data document (~20 KB: preferences with venues and day spans, a host
// description with three coprocessors, project preferences kept verbatim), from a FILE and from
// a memory buffer. The reader below is shaped like the record readers: a loop over next_tag
// that tries each known field in turn and descends into nested records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "miofile.h"
#include "parse.h"

namespace {

const char* const FIXTURE = HAVREL_UNIT_DATA_DIR "/bench_init_data.xml";

const char* const RECORDS[] = {"host_info",   "coprocs",      "coproc_cuda", "coproc_ati",
                               "coproc_intel_gpu", "coproc_opencl", "pci_info", "proxy_info",
                               "global_preferences", "venue",   "day_prefs"};

// These names are tried before the numeric parse, so a listed field such as version counts as a
// string even when its text is all digits.
const char* const STRING_FIELDS[] = {
    "app_name",   "symstore",     "acct_mgr_url", "user_name",   "team_name",  "project_dir",
    "zelto_dir",  "wu_name",      "result_name",  "authenticator", "domain_name", "ip_addr",
    "host_cpid",  "p_vendor",     "p_model",      "p_features",  "os_name",    "os_version",
    "virtualbox_version", "name", "vendor",       "extensions",  "opencl_platform_version",
    "opencl_device_version", "opencl_driver_version", "maxThreadsDim", "maxGridSize",
    "CALVersion", "version",      "socks_server_name", "http_server_name", "socks5_user_name",
    "socks5_user_passwd", "http_user_name", "http_user_passwd", "no_proxy", "source_project",
    "gpu_type"};

// One instance is passed by reference through the whole recursion, so nested records add to the
// same sums; verbatim counts bytes, the rest count fields.
struct TOTALS {
    int numbers = 0;
    int strings = 0;
    int flags = 0;
    size_t verbatim = 0;
};

// Reads the fields of one record whose opening tag is already consumed, calling itself for nested
// ones. Returns 0 only at the record's own closing tag, and -1 when input ends first or a nested
// read fails. A non-null file must be the stream xp reads from; null means xp reads a memory
// buffer.
int read_record(XML_PARSER& xp, const char* name, FILE* file, TOTALS& t) {
    char end_tag[256];
    snprintf(end_tag, sizeof(end_tag), "/%s", name);
    char attrs[256];
    while (!xp.next_tag(attrs, sizeof(attrs))) {
        if (!xp.last_was_tag) continue;
        if (xp.tag_is(end_tag)) return 0;
        if (xp.tag_is("project_preferences")) {
            // The verbatim copy takes its text straight from the parser's source, from just after
            // the opening tag, so the source decides which helper is used.
            if (file) {
                char* text = nullptr;
                if (dup_element(file, "project_preferences", &text)) return -1;
                t.verbatim += strlen(text);
                free(text);
            } else {
                std::string text;
                if (copy_element_contents(*xp.in, "</project_preferences>", text)) return -1;
                t.verbatim += text.size();
            }
            continue;
        }
        // A continue inside the range-for would only advance that inner loop, hence the flag.
        bool nested = false;
        for (const char* r : RECORDS) {
            if (xp.tag_is(r)) {
                std::string inner = r;
                if (read_record(xp, inner.c_str(), file, t)) return -1;
                nested = true;
                break;
            }
        }
        if (nested) continue;
        char tag[XML_TAG_BUF_LEN];
        strcpy(tag, xp.current_tag);
        bool matched = false;
        char buf[1024];
        for (const char* s : STRING_FIELDS) {
            if (xp.parse_str(s, buf, sizeof(buf))) {
                t.strings++;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        size_t n = strlen(tag);
        bool flag;
        // A self-closing tag arrives with its slash: "abc/" has n = 4, and clearing tag[3] leaves
        // "abc" for parse_bool. The test of n keeps an empty tag from indexing before the buffer.
        // The count is of flags parsed, whatever their value.
        if (n && tag[n - 1] == '/') {
            tag[n - 1] = 0;
            if (xp.parse_bool(tag, flag)) t.flags++;
            continue;
        }
        double value;
        if (xp.parse_double(tag, value)) {
            t.numbers++;
            continue;
        }
        xp.skip_unexpected(xp.current_tag, false, "bench");
    }
    return -1;
}

// Gives an empty string when the file can't be opened, which the memory benchmark tests for.
std::string load_fixture() {
    std::ifstream in(FIXTURE, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The counters describe a single document, since the totals restart on each iteration, while the
// byte rate covers all iterations.
void report(benchmark::State& state, const TOTALS& t, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["numbers"] = t.numbers;
    state.counters["strings"] = t.strings;
    state.counters["verbatim_bytes"] = static_cast<double>(t.verbatim);
}

void BM_ParseInitDataFromFile(benchmark::State& state) {
    FILE* f = fopen(FIXTURE, "r");
    if (!f) {
        state.SkipWithError("fixture bench_init_data.xml missing");
        return;
    }
    size_t bytes = load_fixture().size();
    TOTALS t;
    for (auto _ : state) {
        // The previous iteration left the stream at the end of the document.
        rewind(f);
        MIOFILE mio;
        mio.init_file(f);
        XML_PARSER xp(&mio);
        t = TOTALS();
        // parse_start consumes the root's opening tag, so read_record begins inside it and stops
        // at "/app_init_data".
        if (!xp.parse_start("app_init_data") || read_record(xp, "app_init_data", f, t)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(t);
    }
    fclose(f);
    report(state, t, bytes);
}
BENCHMARK(BM_ParseInitDataFromFile);

void BM_ParseInitDataFromMemory(benchmark::State& state) {
    // Loaded once before the loop, so no file reading is timed, and kept alive while the parser
    // reads its buffer.
    const std::string doc = load_fixture();
    if (doc.empty()) {
        state.SkipWithError("fixture bench_init_data.xml missing");
        return;
    }
    TOTALS t;
    for (auto _ : state) {
        MIOFILE mio;
        mio.init_buf_read(doc.c_str());
        XML_PARSER xp(&mio);
        t = TOTALS();
        if (!xp.parse_start("app_init_data") || read_record(xp, "app_init_data", nullptr, t)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(t);
    }
    report(state, t, doc.size());
}
BENCHMARK(BM_ParseInitDataFromMemory);

}  // namespace
