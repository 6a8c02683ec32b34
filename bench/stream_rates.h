// The streaming engine's sustained rate against the library's paced blocks
// (stream_rates.cpp).
#pragma once

namespace velk_bench {

// Registers the stream/... benchmarks, and adds the fastest gapless rates of
// the board at its default timing to the context the benchmark program prints.
void RegisterStreamRates();

}  // namespace velk_bench
