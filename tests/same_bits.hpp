// Bit-for-bit comparison of results, with any NaN equal to any NaN (a NaN's
// sign and payload carry no meaning here).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ios>
#include <vector>

namespace testbits {

inline bool sameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline ::testing::AssertionResult sameBits(const std::vector<double>& expected,
                                           const std::vector<double>& actual) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << "sizes differ: " << expected.size() << " vs " << actual.size();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (!sameBits(expected[k], actual[k])) {
      return ::testing::AssertionFailure()
             << "entry " << k << " differs: " << std::hexfloat << expected[k]
             << " vs " << actual[k];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testbits
