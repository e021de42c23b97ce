// MD5 throughput: a VM name's worth of input and a megabyte, the sizes this system digests.
#include <benchmark/benchmark.h>

#include <string>

#include "md5_file.h"

namespace {

void md5_digest(benchmark::State& state) {
    std::string data(size_t(state.range(0)), '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 + 7);
    for (auto _ : state) {
        std::string digest = md5_string(data);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// Bytes of input: 64 and 1 MiB.
BENCHMARK(md5_digest)->Arg(64)->Arg(1 << 20);
