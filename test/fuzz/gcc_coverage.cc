// Coverage feedback from g++-instrumented code for LLVM's libFuzzer runtime.
//
// libFuzzer reads the coverage that clang's -fsanitize=fuzzer inserts, but clang 14 cannot
// compile this code base, and libFuzzer refuses g++'s only edge instrumentation,
// -fsanitize-coverage=trace-pc (one call per basic block). This file takes those calls
// itself and counts each block in libFuzzer's "extra counters", a section of 8-bit
// counters that the runtime reads as coverage features. The runtime's own definition of
// the call is weakened when the fuzzer is linked (see CMakeLists.txt). Comparisons come
// through -fsanitize-coverage=trace-cmp, which libFuzzer handles itself, except the
// floating-point ones g++ also emits.
#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kCounters = size_t{1} << 16;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
uint8_t tarno_fuzz_block_counters[kCounters];

__attribute__((no_sanitize_address, no_sanitize("undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint8_t& counter = tarno_fuzz_block_counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  counter = static_cast<uint8_t>(counter + 1);
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
