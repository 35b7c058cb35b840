// The main of every benchmark program without one of its own.
#include "run.h"

int main(int argc, char** argv) { return tesvani::bench::run_benchmarks(argc, argv); }
