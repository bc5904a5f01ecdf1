// Growth of the module's per-turn request work with the history's size: building the request
// text of a history of N turns (chat_json) from the entries' kept texts, as every request after
// an entry's first does; the same for a history none of whose entries was written yet (the
// first request after restore(), say); and appending a user entry. Google Benchmark fits the
// growth (Complexity); linear is the target.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "kivopylib.h"

namespace {

void fill_history(int64_t turns) {
    message_free();
    for (int64_t i = 0; i < turns; ++i) {
        message_add("user", "What is the working directory?");
        message_add("assistant", "ok");
    }
}

void BM_ChatRequestText(benchmark::State& state) {
    setenv("KIVO_MODEL", "bench-model", 1);
    fill_history(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        const char* text = chat_json(nullptr, nullptr);
        benchmark::DoNotOptimize(text);
        bytes += std::char_traits<char>::length(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetComplexityN(state.range(0));
    chat_free();
    message_free();
}
BENCHMARK(BM_ChatRequestText)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_ChatRequestTextFirst(benchmark::State& state) {
    setenv("KIVO_MODEL", "bench-model", 1);
    size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill_history(state.range(0));
        state.ResumeTiming();
        const char* text = chat_json(nullptr, nullptr);
        benchmark::DoNotOptimize(text);
        bytes += std::char_traits<char>::length(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetComplexityN(state.range(0));
    chat_free();
    message_free();
}
BENCHMARK(BM_ChatRequestTextFirst)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_UserEntry(benchmark::State& state) {
    message_free();
    for (auto _ : state) {
        benchmark::DoNotOptimize(message_add("user", "What is the working directory?"));
        state.PauseTiming();
        messages_remove_last();
        state.ResumeTiming();
    }
    message_free();
}
BENCHMARK(BM_UserEntry)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
