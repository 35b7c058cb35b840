#pragma once

#include "database/database.h"
#include "entry/shutdown.h"

#include <benchmark/benchmark.h>

namespace tesvani::bench {

//! Runs the benchmarks the command line names, with SQLite set up as the program sets it up,
//! then the process's shutdown sequence, so that no indexing or analysis thread a benchmark
//! started outlives main. Returns main's status.
inline int run_benchmarks(int argc, char** argv) {
    database::configure_library();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tesvani::entry::shutdown::run();
    return 0;
}

}  // namespace tesvani::bench
