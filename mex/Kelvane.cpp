// The MEX module Kelvane: h = Kelvane(unused, X, y, lambda, eta, beta, T) and
// [h, w] = Kelvane(...). Written against the published mex.h only, so the one
// source builds for MATLAB (separate-complex API, 64-bit sizes: -R2017b) and
// for GNU Octave.
//
// The gateway only translates: it checks the call, creates the outputs with
// the host's matrix library, and hands plain pointers to
// kelvane::runAcceleratedGradient (or its sparse form for a sparse X), which
// writes the history and the final weights straight into the output arrays
// (no copy). When lambda, eta or beta is a vector of K settings, the call is
// a sweep: kelvane::runAcceleratedGradientSweep fills K columns of each.
//
// Errors. Every check happens before any allocation or work. The host's
// error call does not return: Octave's mexErrMsgIdAndTxt throws a C++
// exception, MATLAB's ends the call with its own unwinding, which need not
// run C++ destructors. So mexErrMsgIdAndTxt is called from one place only,
// mexFunction's last statement, in a scope that owns no C++ object; the
// helpers report what went wrong as plain data. An allocation failure inside
// the solver (std::bad_alloc) is caught in runFromMexInputs after the
// solver's vectors are gone, and becomes Kelvane:outOfMemory.
//
// Exports: exactly mexFunction and mexfilerequiredapiversion. The module is
// compiled with hidden visibility and linked with mex/exports.map where the
// linker takes a version script; KELVANE_EXPORT marks the two entry points.
//
// KELVANE_HOST_DEFINES_API_VERSION: MATLAB's mex command (R2016b and later)
// and CMake's matlab_add_mex compile MATLAB's own extern/version/
// c_mexapi_version.c (or cpp_mexapi_version.cpp), which defines
// mexfilerequiredapiversion too. Those builds define this macro so that the
// module ends with exactly one definition; every other build uses ours.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "mex.h"
#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/sparse_accelerated_gradient.hpp"

// Ctrl+C. The solver asks a stop check between steps and about every
// millisecond within one; each host answers it its own way.
#if defined(HAVE_OCTAVE)
// Octave only: octave_quit() throws Octave's interrupt exception when Ctrl+C
// is pending. It unwinds through the solver, which owns nothing but vectors,
// and through runFromMexInputs, which releases the outputs and rethrows.
#include <octave/quit.h>

namespace {
bool interruptRequested(void*) {
  octave_quit();
  return false;
}
}  // namespace
#else
// MATLAB only: utIsInterruptPending, from MATLAB's libut, is undocumented but
// is the one way for a MEX file to see Ctrl+C. The run then ends and the
// call raises Kelvane:interrupted.
extern "C" bool utIsInterruptPending(void);

namespace {
bool interruptRequested(void*) { return utIsInterruptPending(); }
}  // namespace
#endif

#if defined(_WIN32)
#define KELVANE_EXPORT __declspec(dllexport)
#else
#define KELVANE_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// Largest count the solver takes: n, d and T are 32-bit signed integers.
constexpr double kMaxCount = 2147483647.0;
constexpr std::size_t kMaxDimension = 2147483647u;

enum Input { kUnused = 0, kX, kY, kLambda, kEta, kBeta, kT, kInputCount };

// What a call ends in when it cannot succeed: a MATLAB error identifier and
// one sentence for the user. Both point to string literals, so that raising
// the host error afterwards has nothing to release.
struct CallError {
  const char* id;
  const char* message;
};

constexpr CallError kNoError{nullptr, nullptr};
constexpr CallError kOutOfMemory{
    "Kelvane:outOfMemory",
    "Not enough memory for the outputs or the solver's work vectors."};
constexpr CallError kInterrupted{"Kelvane:interrupted",
                                 "Kelvane was interrupted (Ctrl+C)."};

bool isRealNumericScalar(const mxArray* a) {
  return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfElements(a) == 1;
}

// lambda, eta and beta: a scalar, or a vector of settings in any orientation.
bool isRealNumericVector(const mxArray* a) {
  return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfDimensions(a) == 2 && (mxGetM(a) == 1 || mxGetN(a) == 1) &&
         mxGetNumberOfElements(a) >= 1;
}

constexpr Input kSettingInputs[] = {kLambda, kEta, kBeta};

// The call's number of settings K: the common length of the settings given
// as vectors (scalars serve every setting), 1 when all three are scalars,
// or 0 when two vectors differ in length.
std::size_t settingsCount(const mxArray* prhs[]) {
  std::size_t count = 1;
  for (Input input : kSettingInputs) {
    const std::size_t length = mxGetNumberOfElements(prhs[input]);
    if (length == 1) continue;
    if (count != 1 && length != count) return 0;
    count = length;
  }
  return count;
}

// Checks the counts, classes and shapes of the call; reads no data but the
// value of T. The first input is never looked at.
CallError checkCall(int nlhs, int nrhs, const mxArray* prhs[]) {
  if (nrhs != kInputCount) {
    return {"Kelvane:inputCount",
            "Kelvane takes exactly seven inputs: "
            "Kelvane(unused, X, y, lambda, eta, beta, T)."};
  }
  if (nlhs > 2) {
    return {"Kelvane:outputCount",
            "Kelvane returns at most two outputs: [h, w] = Kelvane(...)."};
  }

  const mxArray* X = prhs[kX];
  if (!mxIsDouble(X) || mxIsComplex(X) || mxGetNumberOfDimensions(X) != 2) {
    return {"Kelvane:invalidX",
            "X must be a real 2-D double matrix, full or sparse, with one "
            "sample per column."};
  }
  if (mxGetM(X) > kMaxDimension || mxGetN(X) > kMaxDimension) {
    return {"Kelvane:xTooLarge",
            "X must have at most 2147483647 rows and at most 2147483647 "
            "columns."};
  }

  const mxArray* y = prhs[kY];
  if (!mxIsDouble(y) || mxIsComplex(y) || mxIsSparse(y)) {
    return {"Kelvane:invalidY", "y must be a real, full double array of labels."};
  }
  if (mxGetNumberOfElements(y) < mxGetN(X)) {
    return {"Kelvane:yTooShort",
            "y must have at least one label for each column of X."};
  }

  if (!isRealNumericVector(prhs[kLambda])) {
    return {"Kelvane:invalidLambda",
            "lambda must be a real, full numeric scalar or vector."};
  }
  if (!isRealNumericVector(prhs[kEta])) {
    return {"Kelvane:invalidEta", "eta must be a real, full numeric scalar or vector."};
  }
  if (!isRealNumericVector(prhs[kBeta])) {
    return {"Kelvane:invalidBeta",
            "beta must be a real, full numeric scalar or vector."};
  }
  if (settingsCount(prhs) == 0) {
    return {"Kelvane:settingsLength",
            "lambda, eta and beta given as vectors must have the same number "
            "of elements (a scalar serves every setting)."};
  }
  if (!isRealNumericScalar(prhs[kT])) {
    return {"Kelvane:invalidT", "T must be a real, full numeric scalar."};
  }
  const double T = mxGetScalar(prhs[kT]);
  // Written so that NaN fails too.
  if (!(T >= 0.0 && T <= kMaxCount) || std::trunc(T) != T) {
    return {"Kelvane:invalidIterationCount",
            "T must be a whole number from 0 to 2147483647."};
  }
  return kNoError;
}

// The host's sparse index type is size_t in MATLAB and a signed 64-bit
// integer in Octave; both are read as size_t, the unsigned counterpart that
// may alias them. Indices of a valid sparse array are never negative.
static_assert(sizeof(mwIndex) == sizeof(std::size_t),
              "sparse X needs a host with 64-bit sparse indices");

kelvane::SparseSamples sparseSamples(const mxArray* X) {
  return {reinterpret_cast<const std::size_t*>(mxGetJc(X)),
          reinterpret_cast<const std::size_t*>(mxGetIr(X)), mxGetPr(X)};
}

// The call's data set as the core views it, dense or sparse; for a sparse X,
// `sparse` is filled in and must outlive the view.
kelvane::DataSet dataSet(const mxArray* prhs[], kelvane::SparseSamples& sparse) {
  const mxArray* X = prhs[kX];
  kelvane::DataSet data{nullptr, nullptr, mxGetPr(prhs[kY]),
                        static_cast<std::int32_t>(mxGetN(X)),
                        static_cast<std::int32_t>(mxGetM(X))};
  if (mxIsSparse(X)) {
    sparse = sparseSamples(X);
    data.sparse = &sparse;
  } else {
    data.X = mxGetPr(X);
  }
  return data;
}

// Element k of a real numeric array, as a double.
template <class Element>
double elementOf(const mxArray* a, std::size_t k) {
  return static_cast<double>(static_cast<const Element*>(mxGetData(a))[k]);
}

double numericElement(const mxArray* a, std::size_t k) {
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return elementOf<double>(a, k);
    case mxSINGLE_CLASS: return elementOf<float>(a, k);
    case mxINT8_CLASS: return elementOf<std::int8_t>(a, k);
    case mxUINT8_CLASS: return elementOf<std::uint8_t>(a, k);
    case mxINT16_CLASS: return elementOf<std::int16_t>(a, k);
    case mxUINT16_CLASS: return elementOf<std::uint16_t>(a, k);
    case mxINT32_CLASS: return elementOf<std::int32_t>(a, k);
    case mxUINT32_CLASS: return elementOf<std::uint32_t>(a, k);
    case mxINT64_CLASS: return elementOf<std::int64_t>(a, k);
    case mxUINT64_CLASS: return elementOf<std::uint64_t>(a, k);
    default: return mxGetScalar(a);  // not reached: the checks take numeric classes only
  }
}

// K values of a setting: its elements, or its one value K times.
std::vector<double> settingValues(const mxArray* a, std::size_t K) {
  if (mxGetNumberOfElements(a) == 1) return std::vector<double>(K, mxGetScalar(a));
  std::vector<double> values(K);
  for (std::size_t k = 0; k < K; ++k) values[k] = numericElement(a, k);
  return values;
}

// Runs the sweep of K settings, dense or sparse. Returns false when the
// user interrupted it.
bool runSweep(const mxArray* prhs[], std::size_t K, double* history, double* weights) {
  const std::vector<double> lambda = settingValues(prhs[kLambda], K);
  const std::vector<double> eta = settingValues(prhs[kEta], K);
  const std::vector<double> beta = settingValues(prhs[kBeta], K);
  kelvane::SparseSamples sparse{};
  const kelvane::DataSet data = dataSet(prhs, sparse);
  kelvane::RunOptions options;
  options.stop = {interruptRequested, nullptr};
  return kelvane::runAcceleratedGradientSweep(
      data,
      {static_cast<std::int64_t>(K), lambda.data(), eta.data(), beta.data(),
       mxGetScalar(prhs[kT])},
      history, weights, options);
}

// Runs the dense or the sparse solver, as X comes. Returns false when the
// user interrupted it.
bool runSolver(const mxArray* prhs[], double* history, double* weights) {
  const mxArray* X = prhs[kX];
  const double* y = mxGetPr(prhs[kY]);
  const double lambda = mxGetScalar(prhs[kLambda]);
  const double eta = mxGetScalar(prhs[kEta]);
  const double beta = mxGetScalar(prhs[kBeta]);
  const double T = mxGetScalar(prhs[kT]);
  const auto d = static_cast<std::int32_t>(mxGetM(X));
  const auto n = static_cast<std::int32_t>(mxGetN(X));
  const kelvane::StopCheck interrupt{interruptRequested, nullptr};
  if (mxIsSparse(X)) {
    return kelvane::runAcceleratedGradientSparse(sparseSamples(X), y, n, d,
                                                 lambda, eta, beta, T, history,
                                                 weights, interrupt);
  }
  return kelvane::runAcceleratedGradient(mxGetPr(X), y, n, d, lambda, eta, beta,
                                         T, history, weights, interrupt);
}

// Runs the solver on checked inputs, with K settings (K columns). nlhs 0: no
// output array, and the solver records nothing (no objective is evaluated).
// nlhs 1: plhs[0] is the (T+1)-by-K history. nlhs 2: plhs[1] is also the
// d-by-K final iterates. A sweep whose work memory is out of bounds is
// refused before any output is made. When the run fails (no memory, Ctrl+C)
// the arrays made here are destroyed and plhs is left untouched; a host
// exception (Octave's interrupt) is rethrown once they are.
CallError runFromMexInputs(int nlhs, mxArray* plhs[], const mxArray* prhs[]) {
  const double T = mxGetScalar(prhs[kT]);
  const mwSize d = mxGetM(prhs[kX]);
  const std::size_t K = settingsCount(prhs);
  const bool fits = K == 1 || kelvane::sweepFitsInMemory(static_cast<std::int64_t>(d),
                                                         static_cast<std::int64_t>(K));

  mxArray* history = nullptr;
  mxArray* weights = nullptr;
  const auto destroyOutputs = [&] {
    if (history != nullptr) mxDestroyArray(history);
    if (weights != nullptr) mxDestroyArray(weights);
  };
  CallError result = kOutOfMemory;
  try {
    if (fits && nlhs >= 1) {
      history = mxCreateDoubleMatrix(static_cast<mwSize>(T) + 1, K, mxREAL);
    }
    if (fits && nlhs == 2) weights = mxCreateDoubleMatrix(d, K, mxREAL);
    // MATLAB ends the call itself when it cannot create an array; a null
    // result is treated like a thrown std::bad_alloc all the same.
    const bool created = fits && (nlhs < 1 || history != nullptr) &&
                         (nlhs < 2 || weights != nullptr);
    if (created) {
      double* h = history != nullptr ? mxGetPr(history) : nullptr;
      double* w = weights != nullptr ? mxGetPr(weights) : nullptr;
      const bool completed = K == 1 ? runSolver(prhs, h, w) : runSweep(prhs, K, h, w);
      result = completed ? kNoError : kInterrupted;
    }
  } catch (const std::bad_alloc&) {
    // Reported by the caller, once the solver's vectors are released.
  } catch (...) {
    destroyOutputs();
    throw;
  }
  if (result.id != nullptr) {
    destroyOutputs();
    return result;
  }
  if (history != nullptr) plhs[0] = history;
  if (weights != nullptr) plhs[1] = weights;
  return kNoError;
}

}  // namespace

extern "C" KELVANE_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  CallError error = checkCall(nlhs, nrhs, prhs);
  if (error.id == nullptr) error = runFromMexInputs(nlhs, plhs, prhs);
  if (error.id != nullptr) mexErrMsgIdAndTxt(error.id, "%s", error.message);
}

#if !defined(KELVANE_HOST_DEFINES_API_VERSION)
static_assert(sizeof(unsigned int) == 4, "the host passes 32-bit unsigned");

// Tells the MATLAB host which release built the module (0x2017A: R2017a
// semantics) and which matrix-API generation it calls (0x07300000: the _730
// functions, 64-bit array sizes, separate complex storage).
extern "C" KELVANE_EXPORT void mexfilerequiredapiversion(
    unsigned int* builtByRelease, unsigned int* targetApiVersion) {
  *builtByRelease = 0x2017A;
  *targetApiVersion = 0x07300000;
}
#endif
