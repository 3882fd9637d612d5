// Calls of the Kelvane module through the stand-in MATLAB host, for the
// driver test and the history writer: the module's entry point, the inputs a
// MATLAB user passes, built from the tests' data sets, and the call itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/standin/standin_host.hpp"
#include "tests/test_data.hpp"

#if defined(KELVANE_MODULE_FILE)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace kelvane_calls {

using standin::ArrayPtr;
using standin::ClassId;

// The module's mexFunction: the built module file, loaded as MATLAB loads it,
// where there is one (Windows); else the gateway compiled into this program.
inline standin::MexEntry kelvaneEntry() {
#if defined(KELVANE_MODULE_FILE)
  static const HMODULE module = LoadLibraryA(KELVANE_MODULE_FILE);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<standin::MexEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, "mexFunction")));
#else
  return &mexFunction;
#endif
}

inline ArrayPtr number(double value, ClassId classId = ClassId::Double) {
  return standin::makeFull(classId, {1, 1}, {value});
}

inline ArrayPtr text(const std::string& s) {
  std::vector<double> codes(s.begin(), s.end());
  return standin::makeFull(ClassId::Char, {1, s.size()}, codes);
}

// An option's name or value: a number or a text.
struct OptionValue {
  OptionValue(double value) : number(value) {}
  OptionValue(int value) : number(value) {}  // 0 would also be a null text
  OptionValue(const char* value) : isText(true), text(value) {}
  OptionValue(std::string value) : isText(true), text(std::move(value)) {}  // NULs kept
  bool isText = false;
  double number = 0.0;
  std::string text;
};

// Name-value pairs after the seven inputs, e.g. {"Threads", 4}.
using Options = std::vector<OptionValue>;

inline ArrayPtr optionArray(const OptionValue& value) {
  return value.isText ? text(value.text) : number(value.number);
}

enum class Storage { Full, Sparse };

inline const char* storageName(Storage storage) {
  return storage == Storage::Full ? "full" : "sparse";
}

// X as MATLAB holds it: d-by-n, full, or sparse with its zeros not stored,
// in class `classId` (sparse: double or logical).
inline ArrayPtr matrixX(const testdata::DataSet& data, Storage storage,
                        ClassId classId = ClassId::Double) {
  const auto d = static_cast<std::size_t>(data.d);
  const auto n = static_cast<std::size_t>(data.n);
  if (storage == Storage::Full) return standin::makeFull(classId, {d, n}, data.X);
  std::vector<mwIndex> starts{0}, rows;
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      const double x = data.X[i * d + j];
      if (x == 0.0) continue;
      rows.push_back(j);
      values.push_back(x);
    }
    starts.push_back(rows.size());
  }
  return standin::makeSparse(d, n, starts, rows, values, classId);
}

// The data set with about a third of X zero, feature 0 never set and every
// seventh sample empty: a sparse X with empty rows and columns.
inline testdata::DataSet withZeros(testdata::DataSet data) {
  for (std::int64_t i = 0; i < data.n; ++i)
    for (std::int64_t j = 0; j < data.d; ++j)
      if (j == 0 || i % 7 == 6 || (i * 5 + j) % 3 == 0) data.X[i * data.d + j] = 0.0;
  return data;
}

struct Problem {
  testdata::DataSet data;
  double lambda, eta, beta, T;
};

// Kelvane(unused, X, y, lambda, eta, beta, T, options...).
inline std::vector<ArrayPtr> inputsFor(const Problem& p, Storage storage,
                                       const Options& options = {}) {
  std::vector<ArrayPtr> inputs;
  inputs.push_back(number(42));
  inputs.push_back(matrixX(p.data, storage));
  inputs.push_back(standin::makeFull(
      ClassId::Double, {1, static_cast<std::size_t>(p.data.n)}, p.data.y));
  inputs.push_back(number(p.lambda));
  inputs.push_back(number(p.eta));
  inputs.push_back(number(p.beta));
  inputs.push_back(number(p.T));
  for (const OptionValue& value : options) inputs.push_back(optionArray(value));
  return inputs;
}

inline standin::CallResult callKelvane(int nlhs, const std::vector<ArrayPtr>& inputs,
                                       const standin::CallOptions& options = {}) {
  std::vector<const mxArray*> prhs;
  for (const ArrayPtr& input : inputs) prhs.push_back(input.get());
  return standin::call(kelvaneEntry(), nlhs, prhs, options);
}

// An output's elements, or nothing for a null or non-double array.
inline std::vector<double> valuesOf(const mxArray* array) {
  if (array == nullptr || !mxIsDouble(array) || mxIsSparse(array)) return {};
  const double* data = mxGetPr(array);
  return data == nullptr ? std::vector<double>{}
                         : std::vector<double>(data, data + mxGetNumberOfElements(array));
}

}  // namespace kelvane_calls
