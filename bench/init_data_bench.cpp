// Reading the client's init data: the product's reader (parse_init_data_file, as the runtime
// calls it: open, read, close) against pugixml loading the same ~21 KB document and converting
// every element's value, in the same process, one thread pinned to one CPU. Prints the ratio.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "app_ipc.h"
#include "bench_util.h"

namespace {

const char* const FIXTURE = HAVREL_UNIT_DATA_DIR "/bench_init_data.xml";

int read_with_havrel(APP_INIT_DATA& aid) {
    FILE* f = fopen(FIXTURE, "r");
    if (!f) return -1;
    int r = parse_init_data_file(f, aid);
    fclose(f);
    return r;
}

// Every element's text converted as the product's reader converts its fields: a number when
// it reads as one, else copied as a string.
struct PUGI_TOTALS {
    double numbers = 0;
    size_t text = 0;
    int elements = 0;
};

void walk(const pugi::xml_node& node, PUGI_TOTALS& t) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        t.elements++;
        const char* value = child.child_value();
        if (*value) {
            char* end;
            double d = strtod(value, &end);
            if (!*end) {
                t.numbers += d;
            } else {
                char copy[256];
                snprintf(copy, sizeof(copy), "%s", value);
                t.text += strlen(copy);
            }
        }
        walk(child, t);
    }
}

int read_with_pugixml(PUGI_TOTALS& t) {
    pugi::xml_document doc;
    if (!doc.load_file(FIXTURE)) return -1;
    t = PUGI_TOTALS();
    walk(doc.child("app_init_data"), t);
    return 0;
}

void BM_InitData_Havrel(benchmark::State& state) {
    PINNED_TO_ONE_CPU pinned;
    APP_INIT_DATA aid;
    for (auto _ : state) {
        if (read_with_havrel(aid)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(aid.host_info.p_ncpus);
    }
}
BENCHMARK(BM_InitData_Havrel)->Unit(benchmark::kMicrosecond);

void BM_InitData_Pugixml(benchmark::State& state) {
    PINNED_TO_ONE_CPU pinned;
    PUGI_TOTALS t;
    for (auto _ : state) {
        if (read_with_pugixml(t)) {
            state.SkipWithError("pugixml failed");
            break;
        }
        benchmark::DoNotOptimize(t);
    }
    state.counters["elements"] = t.elements;
}
BENCHMARK(BM_InitData_Pugixml)->Unit(benchmark::kMicrosecond);

// Both, alternating in one loop, so that the ratio compares like with like.
void BM_InitData_Ratio(benchmark::State& state) {
    PINNED_TO_ONE_CPU pinned;
    APP_INIT_DATA aid;
    PUGI_TOTALS t;
    RATIO ratio;
    for (auto _ : state) {
        ratio.measure_work([&] { read_with_havrel(aid); });
        ratio.measure_floor([&] { read_with_pugixml(t); });
    }
    ratio.report(state, 1.5);
}
BENCHMARK(BM_InitData_Ratio)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
