/*
 * Checks that the sparse loss routines and solver give the same bits as plain dense loops, over a
 * table of shapes and densities. Each case builds a fixture that holds one matrix twice, dense for
 * the oracle and as sparse samples for the solver, and both sides get the same labels and
 * parameters. One test compares a single objective and gradient, the other whole runs with their
 * history and weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "solver/sparse_accelerated_gradient.hpp"
#include "solver/sparse_logistic_loss.hpp"
#include "tests/oracle.hpp"
#include "tests/same_bits.hpp"
#include "tests/test_data.hpp"

namespace {

using testbits::sameBits;

using testdata::SparseFixture;

struct SparseCase {
  std::int32_t d, n;
  double density;
};

void PrintTo(const SparseCase& c, std::ostream* out) {
  *out << "d=" << c.d << " n=" << c.n << " density=" << c.density;
}

const SparseCase kCases[] = {
    {5, 9, 0.0},      {1, 1, 1.0},      {6, 1, 0.2},     {40, 50, 0.01},
    {40, 50, 0.3},    {13, 37, 1.0},    {300, 200, 0.01}, {0, 4, 1.0},
    {3, 0, 1.0},      {4, 40000, 0.5},  // more samples than one piece of a pass
};

class SparseMatchesDense : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseMatchesDense, LossRoutinesAreBitIdentical) {
  const SparseCase& c = GetParam();
  const SparseFixture data(c.d, c.n, c.density);
  // One Gaussian sample of d features serves as the weight vector, so the loss is compared away
  // from zero weights.
  const testdata::DataSet point = testdata::make(c.d, 1, testdata::Kind::Gaussian, 3);
  const double* w = point.X.data();
  const double* y = data.dense.y.data();
  EXPECT_TRUE(sameBits(
      {oracle::objective(w, data.dense.X.data(), y, c.n, c.d, 0.2)},
      {kelvane::sparseLogisticObjective(w, data.samples(), y, c.n, c.d, 0.2)}));

  std::vector<double> expected(c.d), actual(c.d);
  oracle::gradient(data.dense.X.data(), w, y, expected.data(), c.n, c.d);
  kelvane::sparseLogisticGradient(data.samples(), w, y, actual.data(), c.n, c.d);
  EXPECT_TRUE(sameBits(expected, actual));
}

TEST_P(SparseMatchesDense, RunIsBitIdentical) {
  const SparseCase& c = GetParam();
  const SparseFixture data(c.d, c.n, c.density);
  const double* y = data.dense.y.data();
  for (double T : {0.0, 1.0, 30.0}) {
    const oracle::Run expected =
        oracle::run(data.dense.X.data(), y, c.n, c.d, 0.05, 1.0, 0.8, T);
    // The solver gets bare pointers, so the buffer takes its length from the oracle's history.
    std::vector<double> history(expected.history.size()), weights(c.d);
    kelvane::runAcceleratedGradientSparse(data.samples(), y, c.n, c.d, 0.05,
                                          1.0, 0.8, T, history.data(),
                                          weights.data());
    EXPECT_TRUE(sameBits(expected.history, history)) << "T " << T;
    EXPECT_TRUE(sameBits(expected.weights, weights)) << "T " << T;

    // A null history asks for the weights alone, and leaving the history out must not change a bit
    // of them.
    std::vector<double> bareWeights(c.d);
    kelvane::runAcceleratedGradientSparse(data.samples(), y, c.n, c.d, 0.05,
                                          1.0, 0.8, T, nullptr, bareWeights.data());
    EXPECT_TRUE(sameBits(expected.weights, bareWeights)) << "T " << T;
  }
}

INSTANTIATE_TEST_SUITE_P(Densities, SparseMatchesDense, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           const SparseCase& c = info.param;
                           // Test names may hold only letters, digits and underscores, so the
                           // density becomes a whole percentage: 0.01 at d=40, n=50 gives
                           // d40_n50_1pct.
                           return "d" + std::to_string(c.d) + "_n" +
                                  std::to_string(c.n) + "_" +
                                  std::to_string(std::lround(c.density * 100)) +
                                  "pct";
                         });

}  // namespace
