// The MEX module Kelvane: h = Kelvane(unused, X, y, lambda, eta, beta, T) and
// [h, w] = Kelvane(...), optionally followed by name-value options
// (..., 'Threads', N). Written against the published mex.h only, so the one
// source builds for MATLAB (separate-complex API, 64-bit sizes: -R2017b) and
// for GNU Octave.
//
// The gateway only translates: it checks the call, creates the outputs with
// the host's matrix library, and hands a view of X as the host stores it
// (full or sparse, in its own class: the solver converts each element as it
// reads it, so no copy of X is made) to kelvane::runAcceleratedGradient,
// which writes the history and the final weights straight into the output
// arrays. Labels of a class other than double are converted into a copy of
// n doubles.
// When lambda, eta or beta is a vector of K settings, the call is a sweep:
// kelvane::runAcceleratedGradientSweep fills K columns of each output.
// 'Verbose' and 'OutputFcn' watch the run through a kelvane::StepObserver
// (CallWatcher below), told of each iterate between steps on this thread.
//
// Errors. Every check happens before any allocation or work. The host's
// error call does not return: Octave's mexErrMsgIdAndTxt throws a C++
// exception, MATLAB's ends the call with its own unwinding, which need not
// run C++ destructors. So mexErrMsgIdAndTxt is called from one place only,
// mexFunction's last statement, in a scope that owns no C++ object; the
// helpers report what went wrong as plain data. An allocation failure inside
// the solver (std::bad_alloc) is caught in runFromMexInputs after the
// solver's vectors are gone, and becomes Kelvane:outOfMemory. An OutputFcn's
// error (MATLAB: trapped, an MException) ends the run the same way and is
// raised again, as it is, from that same last statement.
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

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mex.h"
#include "solver/accelerated_gradient.hpp"
#include "solver/accelerated_gradient_sweep.hpp"
#include "solver/element_type.hpp"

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
// Or, when an 'OutputFcn' failed in MATLAB, the error it raised (an
// MException that the host frees when the call ends), raised again as it is.
struct CallError {
  const char* id;
  const char* message;
  mxArray* hostError = nullptr;
};

constexpr CallError kNoError{nullptr, nullptr};
constexpr CallError kOutOfMemory{
    "Kelvane:outOfMemory",
    "Not enough memory for the outputs or the solver's work vectors."};
constexpr CallError kInterrupted{"Kelvane:interrupted",
                                 "Kelvane was interrupted (Ctrl+C)."};

// The solver's class for a host array's class, when the solver reads it.
// int64 and uint64 are not among them: their values need not be exact in
// double.
bool knownElementType(const mxArray* a, kelvane::ElementType& type) {
  using kelvane::ElementType;
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: type = ElementType::Double; return true;
    case mxSINGLE_CLASS: type = ElementType::Single; return true;
    case mxINT8_CLASS: type = ElementType::Int8; return true;
    case mxUINT8_CLASS: type = ElementType::UInt8; return true;
    case mxINT16_CLASS: type = ElementType::Int16; return true;
    case mxUINT16_CLASS: type = ElementType::UInt16; return true;
    case mxINT32_CLASS: type = ElementType::Int32; return true;
    case mxUINT32_CLASS: type = ElementType::UInt32; return true;
    case mxLOGICAL_CLASS: type = ElementType::Logical; return true;
    default: return false;
  }
}

// Full X of any class the solver reads; sparse X of the two sparse classes.
bool isAcceptedX(const mxArray* X) {
  kelvane::ElementType type;
  if (mxIsComplex(X) || mxGetNumberOfDimensions(X) != 2 || !knownElementType(X, type))
    return false;
  return !mxIsSparse(X) || type == kelvane::ElementType::Double ||
         type == kelvane::ElementType::Logical;
}

// Real, full labels of a numeric class the solver reads. Logical labels are
// refused: a 0 label makes a sample that adds nothing to the gradient.
bool isAcceptedY(const mxArray* y) {
  kelvane::ElementType type;
  return !mxIsComplex(y) && !mxIsSparse(y) && knownElementType(y, type) &&
         type != kelvane::ElementType::Logical;
}

bool isRealNumericScalar(const mxArray* a) {
  return mxIsNumeric(a) && !mxIsComplex(a) && !mxIsSparse(a) &&
         mxGetNumberOfElements(a) == 1;
}

// What the options after the seven inputs set.
struct Options {
  int threads = 1;
  double verboseEvery = 0;             // 0: no progress lines
  const mxArray* outputFcn = nullptr;  // a function handle, or none
  double outputEvery = 1;
};

// Whole numbers from 1 to kelvane::kMaxThreads; written so that NaN fails.
CallError readThreads(const mxArray* value, Options& options) {
  const double N = isRealNumericScalar(value) ? mxGetScalar(value) : 0.0;
  if (!(N >= 1.0 && N <= kelvane::kMaxThreads) || std::trunc(N) != N) {
    return {"Kelvane:invalidThreads",
            "Threads must be a whole number from 1 to 1024."};
  }
  options.threads = static_cast<int>(N);
  return kNoError;
}

// A whole number from `low` to kMaxCount; written so that NaN fails.
bool isWholeNumberFrom(const mxArray* value, double low, double& number) {
  number = isRealNumericScalar(value) ? mxGetScalar(value) : -1.0;
  return number >= low && number <= kMaxCount && std::trunc(number) == number;
}

CallError readVerbose(const mxArray* value, Options& options) {
  if (!isWholeNumberFrom(value, 0.0, options.verboseEvery)) {
    return {"Kelvane:invalidVerbose",
            "Verbose must be a whole number of steps from 0 to 2147483647 (0 prints nothing)."};
  }
  return kNoError;
}

// Whether the host says that f is declared with no output: nargout(f) is 0
// (negative with varargout; Octave says -1 for an anonymous function).
// Where the host cannot tell (a built-in function, a handle to a function
// that does not exist) it is called all the same, and fails in its own way.
bool declaresNoOutput(const mxArray* f) {
  mxArray* input = const_cast<mxArray*>(f);
  mxArray* count = nullptr;
  mxArray* error = mexCallMATLABWithTrap(1, &count, 1, &input, "nargout");
  if (error != nullptr) mxDestroyArray(error);
  const bool none = error == nullptr && count != nullptr && isRealNumericScalar(count) &&
                    mxGetScalar(count) == 0.0;
  if (count != nullptr) mxDestroyArray(count);
  return none;
}

CallError readOutputFcn(const mxArray* value, Options& options) {
  if (mxGetClassID(value) != mxFUNCTION_CLASS || mxGetNumberOfElements(value) != 1) {
    return {"Kelvane:invalidOutputFcn",
            "OutputFcn must be a function handle, called as stop = f(info)."};
  }
  if (declaresNoOutput(value)) {
    return {"Kelvane:invalidOutputFcnResult",
            "OutputFcn must return a logical or numeric scalar (true to stop the run), "
            "but f has no output: declare it as function stop = f(info)."};
  }
  options.outputFcn = value;
  return kNoError;
}

CallError readOutputEvery(const mxArray* value, Options& options) {
  if (!isWholeNumberFrom(value, 1.0, options.outputEvery)) {
    return {"Kelvane:invalidOutputEvery",
            "OutputEvery must be a whole number of steps from 1 to 2147483647."};
  }
  return kNoError;
}

// The options, each a name (any case) and the function that reads its value.
struct OptionEntry {
  const char* name;
  CallError (*read)(const mxArray* value, Options& options);
};
constexpr OptionEntry kOptionTable[] = {{"threads", readThreads},
                                        {"verbose", readVerbose},
                                        {"outputfcn", readOutputFcn},
                                        {"outputevery", readOutputEvery}};
constexpr int kOptionCount = sizeof kOptionTable / sizeof kOptionTable[0];

constexpr CallError kUnknownOption{
    "Kelvane:unknownOption",
    "Options after the seven inputs are name-value pairs; the known options "
    "are 'Threads', 'Verbose', 'OutputFcn' and 'OutputEvery'."};

// Whether the `length` characters of `text` spell `name` (lower case) in
// any case. The whole text counts: a NUL inside it is a character like any
// other, so 'Verbose' followed by a NUL and more is no option.
bool sameNameIgnoringCase(const char* text, std::size_t length, const char* name) {
  if (std::strlen(name) != length) return false;
  for (std::size_t k = 0; k < length; ++k) {
    if (std::tolower(static_cast<unsigned char>(text[k])) != name[k]) return false;
  }
  return true;
}

// The index of the option that `name` names, or -1. The name must be a
// character row; a longer name than any option's is no option.
int optionIndex(const mxArray* name) {
  if (!mxIsChar(name) || mxGetNumberOfDimensions(name) != 2 || mxGetM(name) != 1)
    return -1;
  char text[32];
  const std::size_t length = mxGetN(name);
  if (length >= sizeof text || mxGetString(name, text, sizeof text) != 0) return -1;
  for (int k = 0; k < kOptionCount; ++k)
    if (sameNameIgnoringCase(text, length, kOptionTable[k].name)) return k;
  return -1;
}

// Reads the name-value pairs that follow the seven inputs, each name once.
CallError readOptions(int nrhs, const mxArray* prhs[], Options& options) {
  bool seen[kOptionCount] = {};
  for (int k = kInputCount; k + 1 < nrhs; k += 2) {
    const int option = optionIndex(prhs[k]);
    if (option < 0) return kUnknownOption;
    if (seen[option]) {
      return {"Kelvane:duplicateOption", "Each option may be given only once."};
    }
    seen[option] = true;
    const CallError error = kOptionTable[option].read(prhs[k + 1], options);
    if (error.id != nullptr) return error;
  }
  return kNoError;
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

// Checks the counts, classes and shapes of the call and reads the options;
// reads no data but the value of T. The first input is never looked at.
CallError checkCall(int nlhs, int nrhs, const mxArray* prhs[], Options& options) {
  if (nrhs < kInputCount || (nrhs - kInputCount) % 2 != 0) {
    return {"Kelvane:inputCount",
            "Kelvane takes seven inputs, then options as name-value pairs: "
            "Kelvane(unused, X, y, lambda, eta, beta, T, 'Threads', N)."};
  }
  if (nlhs > 2) {
    return {"Kelvane:outputCount",
            "Kelvane returns at most two outputs: [h, w] = Kelvane(...)."};
  }

  const mxArray* X = prhs[kX];
  if (mxIsInt64(X) || mxIsUint64(X)) {
    return {"Kelvane:invalidX",
            "X must not be int64 or uint64 (their values need not be exact in "
            "double): use double, single, int8, uint8, int16, uint16, int32, "
            "uint32 or logical."};
  }
  if (!isAcceptedX(X)) {
    return {"Kelvane:invalidX",
            "X must be a real 2-D matrix with one sample per column: full "
            "double, single, int8, uint8, int16, uint16, int32, uint32 or "
            "logical, or sparse double or logical."};
  }
  if (mxGetM(X) > kMaxDimension || mxGetN(X) > kMaxDimension) {
    return {"Kelvane:xTooLarge",
            "X must have at most 2147483647 rows and at most 2147483647 "
            "columns."};
  }

  const mxArray* y = prhs[kY];
  if (!isAcceptedY(y)) {
    return {"Kelvane:invalidY",
            "y must be a real, full array of labels of class double, single, "
            "int8, uint8, int16, uint16, int32 or uint32."};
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
  return readOptions(nrhs, prhs, options);
}

// The host's sparse index type is size_t in MATLAB and a signed 64-bit
// integer in Octave; both are read as size_t, the unsigned counterpart that
// may alias them. Indices of a valid sparse array are never negative.
static_assert(sizeof(mwIndex) == sizeof(std::size_t),
              "sparse X needs a host with 64-bit sparse indices");

// The class of an array that passed the checks.
kelvane::ElementType elementTypeOf(const mxArray* a) {
  kelvane::ElementType type = kelvane::ElementType::Double;
  knownElementType(a, type);
  return type;
}

kelvane::SparseSamples sparseSamples(const mxArray* X) {
  return {reinterpret_cast<const std::size_t*>(mxGetJc(X)),
          reinterpret_cast<const std::size_t*>(mxGetIr(X)), mxGetData(X),
          elementTypeOf(X)};
}

// The first n labels as doubles: y's own data when it is double, else
// converted into `converted` (which may throw std::bad_alloc).
const double* labelsAsDouble(const mxArray* y, std::size_t n,
                             std::vector<double>& converted) {
  if (mxIsDouble(y)) return mxGetPr(y);
  converted.resize(n);
  kelvane::copyAsDouble(elementTypeOf(y), mxGetData(y), n, converted.data());
  return converted.data();
}

// The call's data set as the core views it: X dense or sparse in its own
// class, y as doubles. For a sparse X, `sparse` is filled in and must outlive
// the view.
kelvane::DataSet dataSet(const mxArray* prhs[], const double* y,
                         kelvane::SparseSamples& sparse) {
  const mxArray* X = prhs[kX];
  kelvane::DataSet data{nullptr, nullptr, y, static_cast<std::int32_t>(mxGetN(X)),
                        static_cast<std::int32_t>(mxGetM(X))};
  if (mxIsSparse(X)) {
    sparse = sparseSamples(X);
    data.sparse = &sparse;
  } else {
    data.X = mxGetData(X);
    data.xType = elementTypeOf(X);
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

// Runs the sweep of K settings on the call's data set. Returns false when the
// user interrupted it.
bool runSweep(const mxArray* prhs[], const kelvane::DataSet& data, std::size_t K,
              const kelvane::RunOptions& run, double* history, double* weights) {
  const std::vector<double> lambda = settingValues(prhs[kLambda], K);
  const std::vector<double> eta = settingValues(prhs[kEta], K);
  const std::vector<double> beta = settingValues(prhs[kBeta], K);
  return kelvane::runAcceleratedGradientSweep(
      data,
      {static_cast<std::int64_t>(K), lambda.data(), eta.data(), beta.data(),
       mxGetScalar(prhs[kT])},
      history, weights, run);
}

// Runs the solver with the call's one setting. Returns false when the user
// interrupted it.
bool runSolver(const mxArray* prhs[], const kelvane::DataSet& data,
               const kelvane::RunOptions& run, double* history, double* weights) {
  const kelvane::Settings settings{
      mxGetScalar(prhs[kLambda]), mxGetScalar(prhs[kEta]),
      mxGetScalar(prhs[kBeta]), mxGetScalar(prhs[kT])};
  return kelvane::runAcceleratedGradient(data, settings, history, weights, run);
}

// ---------------------------------------------------------------------------
// Watching the run: 'Verbose' lines and the 'OutputFcn'. The solver tells the
// CallWatcher of every iterate, on this thread, between steps, while any
// other threads of the run wait; what it does there must not unwind past the
// run in MATLAB's way, so the host calls it makes are the trapping kinds.

struct ArrayDestroyer {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using OwnedArray = std::unique_ptr<mxArray, ArrayDestroyer>;

// Makes the host show what has been printed now, not when the call ends.
void flushHostOutput() {
#if defined(HAVE_OCTAVE)
  mexEvalString("fflush (stdout);");
#else
  // drawnow also runs figure callbacks: an error of theirs is trapped and
  // dropped, since the call must not end while the run is alive.
  mxArray* error = mexEvalStringWithTrap("drawnow;");
  if (error != nullptr) mxDestroyArray(error);
#endif
}

// "12.3 s", "4.5 min" or "1.2 h".
void formatDuration(double seconds, char* text, std::size_t size) {
  if (seconds < 60.0) {
    std::snprintf(text, size, "%.1f s", seconds);
  } else if (seconds < 3600.0) {
    std::snprintf(text, size, "%.1f min", seconds / 60.0);
  } else {
    std::snprintf(text, size, "%.1f h", seconds / 3600.0);
  }
}

// An objective as %.10g shows it, and NaN and Inf as MATLAB writes them.
void formatObjective(double f, char* text, std::size_t size) {
  if (std::isnan(f)) {
    std::snprintf(text, size, "NaN");
  } else if (std::isinf(f)) {
    std::snprintf(text, size, f > 0 ? "Inf" : "-Inf");
  } else {
    std::snprintf(text, size, "%.10g", f);
  }
}

// ", F = ..." for one setting; for a sweep the best and the worst setting
// (NaN counts as the worst), numbered from 1 as the columns of h.
void formatObjectives(const kelvane::StepView& view, char* text, std::size_t size) {
  text[0] = '\0';
  if (!view.hasObjectives()) return;
  char best[32], worst[32];
  if (view.K == 1) {
    formatObjective(view.objective(0), best, sizeof best);
    std::snprintf(text, size, ", F = %s", best);
    return;
  }
  std::int64_t lowest = -1, highest = -1;
  for (std::int64_t k = 0; k < view.K; ++k) {
    const double f = view.objective(k);
    if (std::isnan(f)) {
      if (highest < 0 || !std::isnan(view.objective(highest))) highest = k;
      continue;
    }
    if (lowest < 0 || f < view.objective(lowest)) lowest = k;
    if (highest < 0 || (!std::isnan(view.objective(highest)) && f > view.objective(highest)))
      highest = k;
  }
  if (lowest < 0) lowest = 0;  // every setting NaN
  formatObjective(view.objective(lowest), best, sizeof best);
  formatObjective(view.objective(highest), worst, sizeof worst);
  std::snprintf(text, size, ", best F = %s (setting %lld), worst F = %s (setting %lld)", best,
                static_cast<long long>(lowest + 1), worst, static_cast<long long>(highest + 1));
}

// One progress line: the step, the objective(s) when the run has a history,
// the time since the run began and, within the run, an estimate of what is
// left at the pace so far.
void printProgress(const kelvane::StepView& view, std::int32_t T, double elapsed,
                   bool endedByOutputFcn) {
  char objectives[192];
  formatObjectives(view, objectives, sizeof objectives);
  char spent[32];
  formatDuration(elapsed, spent, sizeof spent);
  char rest[64] = "";
  if (endedByOutputFcn) {
    std::snprintf(rest, sizeof rest, ", stopped by OutputFcn");
  } else if (view.step > 0 && view.step < T) {
    char left[32];
    formatDuration(elapsed / view.step * (T - view.step), left, sizeof left);
    std::snprintf(rest, sizeof rest, ", about %s left", left);
  }
  mexPrintf("Kelvane step %d of %d%s, %s elapsed%s\n", static_cast<int>(view.step),
            static_cast<int>(T), objectives, spent, rest);
  flushHostOutput();
}

// info for the OutputFcn: step, objective (1-by-K, the row of h for this
// step; empty when the call keeps no history), elapsed (seconds since the
// run began) and weights (w at this step, d-by-K). Made anew for each call,
// since f may keep it. (Should MATLAB run out of memory for these few
// arrays it ends the call itself, as it does for any array a MEX file asks
// for; nothing here can prevent that.)
mxArray* stepInfo(const kelvane::StepView& view, double elapsed) {
  const char* names[] = {"step", "objective", "elapsed", "weights"};
  OwnedArray info(mxCreateStructMatrix(1, 1, 4, names));
  mxSetFieldByNumber(info.get(), 0, 0, mxCreateDoubleScalar(view.step));
  const auto K = static_cast<mwSize>(view.K);
  mxArray* objective = mxCreateDoubleMatrix(view.hasObjectives() ? 1 : 0,
                                            view.hasObjectives() ? K : 0, mxREAL);
  mxSetFieldByNumber(info.get(), 0, 1, objective);
  for (std::int64_t k = 0; view.hasObjectives() && k < view.K; ++k)
    mxGetPr(objective)[k] = view.objective(k);
  mxSetFieldByNumber(info.get(), 0, 2, mxCreateDoubleScalar(elapsed));
  mxArray* weights = mxCreateDoubleMatrix(static_cast<mwSize>(view.d), K, mxREAL);
  mxSetFieldByNumber(info.get(), 0, 3, weights);
  if (view.d > 0) view.copyWeights(mxGetPr(weights));
  return info.release();
}

// The OutputFcn's answer: a logical or real numeric scalar, nonzero to stop.
bool readStopAnswer(const mxArray* answer, bool& stop) {
  if (answer == nullptr || !(mxIsLogical(answer) || mxIsNumeric(answer)) ||
      mxIsComplex(answer) || mxGetNumberOfElements(answer) != 1) {
    return false;
  }
  const double value = mxGetScalar(answer);
  stop = value != 0.0;
  return !std::isnan(value);
}

constexpr CallError kBadStopAnswer{
    "Kelvane:invalidOutputFcnResult",
    "OutputFcn must return true (to stop the run) or false, as a logical or "
    "numeric scalar."};

class CallWatcher final : public kelvane::StepObserver {
 public:
  CallWatcher(const Options& options, std::int32_t T)
      : options_(options), T_(T), start_(std::chrono::steady_clock::now()) {}

  bool atStep(const kelvane::StepView& view) override {
    const double elapsed = secondsSinceStart();
    if (options_.outputFcn != nullptr && due(view.step, options_.outputEvery)) {
      end_ = callOutputFcn(view, elapsed);
    }
    const bool asked = end_ == End::AskedByFunction;
    if (end_ != End::None && !asked) return true;
    if (options_.verboseEvery > 0 && (asked || due(view.step, options_.verboseEvery)))
      printProgress(view, T_, secondsSinceStart(), asked && view.step < T_);
    return asked;
  }

  // What the call ends in: no error when the run went on or f asked to stop.
  CallError result() const {
    switch (end_) {
      case End::FunctionFailed:
        return {"Kelvane:outputFcnFailed", "OutputFcn raised an error.", functionError_};
      case End::BadAnswer: return kBadStopAnswer;
      case End::Interrupted: return kInterrupted;
      default: return kNoError;
    }
  }

 private:
  enum class End { None, AskedByFunction, FunctionFailed, BadAnswer, Interrupted };

  bool due(std::int32_t step, double every) const {
    return step == T_ || step % static_cast<std::int64_t>(every) == 0;
  }

  double secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  End callOutputFcn(const kelvane::StepView& view, double elapsed) {
    OwnedArray info(stepInfo(view, elapsed));
    mxArray* inputs[2] = {const_cast<mxArray*>(options_.outputFcn), info.get()};
    mxArray* outputs[1] = {nullptr};
#if defined(HAVE_OCTAVE)
    // Octave only: an error in f, or Ctrl+C while it runs, throws Octave's
    // exception out of mexCallMATLAB, with f's own identifier and message.
    // It unwinds through the run, which releases its memory and joins its
    // threads, and runFromMexInputs rethrows it once the outputs are gone.
    // (Octave's mexCallMATLABWithTrap would keep only a generic message.)
    mexCallMATLAB(1, outputs, 2, inputs, "feval");
#else
    // MATLAB only: f's error comes back as an MException, raised again by
    // mexFunction once the run is over. Ctrl+C while f runs ends the call as
    // it does anywhere in the run.
    mxArray* error = mexCallMATLABWithTrap(1, outputs, 2, inputs, "feval");
    if (utIsInterruptPending()) {
      if (error != nullptr) mxDestroyArray(error);
      if (outputs[0] != nullptr) mxDestroyArray(outputs[0]);
      return End::Interrupted;
    }
    if (error != nullptr) {
      functionError_ = error;
      return End::FunctionFailed;
    }
#endif
    const OwnedArray answer(outputs[0]);
    bool stop = false;
    if (!readStopAnswer(answer.get(), stop)) return End::BadAnswer;
    return stop ? End::AskedByFunction : End::None;
  }

  const Options& options_;
  std::int32_t T_;
  std::chrono::steady_clock::time_point start_;
  End end_ = End::None;
  mxArray* functionError_ = nullptr;  // the host frees it when the call ends
};

// With an 'OutputFcn' the run may end at any step (run until converged,
// with a large T), so its history is not made (T+1)-by-K up front: the
// rows, K objectives each, go into a buffer that doubles when full (never
// beyond T + 1 rows), and the output array is made with the rows the run
// took once it is over. Memory and time then follow the steps run; a run
// that does go to T holds its history twice while it is copied out.
class GrowingHistory final : public kelvane::HistorySink {
 public:
  GrowingHistory(std::size_t K, std::size_t mostRows) : K_(K), mostRows_(mostRows) {}

  double* row(std::int32_t t) override {
    const auto r = static_cast<std::size_t>(t);
    if (r >= capacity_) grow(r + 1);
    rows_ = std::max(rows_, r + 1);
    return buffer_.get() + r * K_;
  }

  std::size_t rows() const { return rows_; }

  // The rows as the rows()-by-K column-major history.
  void copyTo(double* h) const {
    for (std::size_t t = 0; t < rows_; ++t)
      for (std::size_t k = 0; k < K_; ++k) h[k * rows_ + t] = buffer_[t * K_ + k];
  }

 private:
  static constexpr std::size_t kFirstDoubles = std::size_t{1} << 16;  // 512 KiB

  void grow(std::size_t least) {
    const std::size_t first = std::max<std::size_t>(kFirstDoubles / K_, 1);
    const std::size_t capacity =
        std::max(least, std::min(std::max(2 * capacity_, first), mostRows_));
    if (capacity > SIZE_MAX / sizeof(double) / K_) throw std::bad_alloc();
    std::unique_ptr<double[]> bigger(new double[capacity * K_]);
    std::copy(buffer_.get(), buffer_.get() + rows_ * K_, bigger.get());
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::size_t K_, mostRows_;
  std::size_t rows_ = 0, capacity_ = 0;
  std::unique_ptr<double[]> buffer_;
};

// The output array of the rows a grown history took; std::bad_alloc when
// the host gives none.
mxArray* grownHistory(const GrowingHistory& growing, std::size_t K) {
  mxArray* history = mxCreateDoubleMatrix(growing.rows(), K, mxREAL);
  if (history == nullptr) throw std::bad_alloc();
  growing.copyTo(mxGetPr(history));
  return history;
}

// Runs the solver on checked inputs, with K settings (K columns). nlhs 0: no
// output array, and the solver records nothing (no objective is evaluated).
// nlhs 1: plhs[0] is the (T+1)-by-K history, or with an 'OutputFcn' its rows
// up to the step where f ended the run (grown as the run went). nlhs 2:
// plhs[1] is also the d-by-K final iterates. A sweep whose work memory is
// out of bounds, or a history made up front that is larger than physical
// memory, is refused before any output is made. When the run fails
// (no memory, Ctrl+C) the arrays made here are destroyed and plhs is left
// untouched; a host exception (Octave's interrupt) is rethrown once they
// are. A converted copy of y lives only within the call.
CallError runFromMexInputs(int nlhs, mxArray* plhs[], const mxArray* prhs[],
                           const Options& options) {
  const double T = mxGetScalar(prhs[kT]);
  const mwSize d = mxGetM(prhs[kX]);
  const std::size_t K = settingsCount(prhs);
  const bool grows = options.outputFcn != nullptr && nlhs >= 1;
  const bool fits =
      (K == 1 || kelvane::sweepFitsInMemory(static_cast<std::int64_t>(d),
                                            static_cast<std::int64_t>(K))) &&
      (nlhs < 1 || grows ||
       kelvane::historyFitsInMemory(static_cast<std::int64_t>(T) + 1,
                                    static_cast<std::int64_t>(K)));

  mxArray* history = nullptr;
  mxArray* weights = nullptr;
  const auto destroyOutputs = [&] {
    if (history != nullptr) mxDestroyArray(history);
    if (weights != nullptr) mxDestroyArray(weights);
  };
  CallError result = kOutOfMemory;
  try {
    std::vector<double> convertedY;
    const double* y = labelsAsDouble(prhs[kY], mxGetN(prhs[kX]), convertedY);
    GrowingHistory growing(K, static_cast<std::size_t>(T) + 1);
    if (fits && nlhs >= 1 && !grows) {
      history = mxCreateDoubleMatrix(static_cast<mwSize>(T) + 1, K, mxREAL);
    }
    if (fits && nlhs == 2) weights = mxCreateDoubleMatrix(d, K, mxREAL);
    // MATLAB ends the call itself when it cannot create an array; a null
    // result is treated like a thrown std::bad_alloc all the same.
    const bool created = fits && (nlhs < 1 || grows || history != nullptr) &&
                         (nlhs < 2 || weights != nullptr);
    if (created) {
      double* h = history != nullptr ? mxGetPr(history) : nullptr;
      double* w = weights != nullptr ? mxGetPr(weights) : nullptr;
      kelvane::SparseSamples sparse{};
      const kelvane::DataSet data = dataSet(prhs, y, sparse);
      kelvane::RunOptions run;
      run.maxThreads = options.threads;
      run.stop = {interruptRequested, nullptr};
      CallWatcher watcher(options, static_cast<std::int32_t>(T));
      if (options.verboseEvery > 0 || options.outputFcn != nullptr) run.observer = &watcher;
      if (grows) run.historySink = &growing;
      const bool completed = K == 1 ? runSolver(prhs, data, run, h, w)
                                    : runSweep(prhs, data, K, run, h, w);
      if (completed && grows && watcher.result().id == nullptr)
        history = grownHistory(growing, K);
      result = completed ? watcher.result() : kInterrupted;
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
  Options options;
  CallError error = checkCall(nlhs, nrhs, prhs, options);
  if (error.id == nullptr) error = runFromMexInputs(nlhs, plhs, prhs, options);
  // An OutputFcn's own error, raised again as it is; rethrow does not return.
  if (error.hostError != nullptr) mexCallMATLAB(0, nullptr, 1, &error.hostError, "rethrow");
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
