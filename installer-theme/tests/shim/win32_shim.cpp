/*
 * Stands in for two system calls in native test builds: memory release, which also feeds a
 * resettable process-wide counter, and 64-bit scaled division.
 */
#include "win32_shim.hpp"

#include <climits>
#include <cstdlib>

namespace {
int global_free_calls = 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  ++global_free_calls;
  std::free(memory);
  return nullptr;
}

int shim_global_free_calls() { return global_free_calls; }
void shim_reset_global_free_calls() { global_free_calls = 0; }

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long product = static_cast<long long>(a) * b;
  const bool negative = (product < 0) != (c < 0);
  const long long magnitude_product = product < 0 ? -product : product;
  const long long magnitude_divisor = c < 0 ? -static_cast<long long>(c) : c;
  // Adding half the divisor to the magnitudes rounds halves away from zero: 13 * 144 / 96 gives
  // (1872 + 48) / 96 = 20.
  const long long rounded = (magnitude_product + magnitude_divisor / 2) / magnitude_divisor;
  if (rounded > INT_MAX) return -1;
  return static_cast<int>(negative ? -rounded : rounded);
}
