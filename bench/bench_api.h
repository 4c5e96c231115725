// The benchmark interface: Google Benchmark where the build found it, else
// our small stand-in with the same interface (the mingw-w64 build).
#pragma once

#if defined(ZARVO_MINI_BENCHMARK)
#include "harness/mini_benchmark.h"
#else
#include <benchmark/benchmark.h>
#endif
