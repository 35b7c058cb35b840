#include "utils/error.h"

#include <benchmark/benchmark.h>

namespace {

tesvani::utils::Result<int> fail_deep(int depth) {
    if (depth == 0) return tesvani::utils::Error("root cause");
    auto inner = fail_deep(depth - 1);
    if (!inner) return std::move(inner).error().context("level");
    return *inner;
}

// Adding context moves the chain: cost grows with depth, never with copies of the chain.
void BM_ErrorContextChain(benchmark::State& state) {
    for (auto _ : state) {
        auto r = fail_deep(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ErrorContextChain)->Arg(1)->Arg(8)->Arg(32);

}  // namespace
