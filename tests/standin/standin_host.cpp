// The stand-in MEX host: every array is a StandinArray of plain vectors, and
// one HostState tracks the call in progress. See standin_host.hpp for the
// rules it keeps.
#include "tests/standin/standin_host.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

// Implements a MEX host for tests: it builds arrays, runs a module's entry function on them and
// reports what the module did. Arrays are registered in the single HostState, and the mx and mex
// functions consult that registry under its mutex, recording misuse as a violation. A call runs
// from beginCall, which snapshots the inputs, through callGuarded, which sets the jump target, to
// endCall, which hands out outputs, frees leftovers and compares inputs with their snapshots.
// Errors leave the module by longjmp, so the raising paths must first release locks and destroy
// their C++ objects. HostState describes one call at a time, so calls cannot nest or overlap.
struct StandinArray {
  standin::ClassId classId = standin::ClassId::Double;
  bool complex = false;  // the imaginary parts are not kept
  bool sparse = false;
  // At least two extents, which mxGetM and mxGetN rely on: they read dims[0] and everything from
  // dims[1] on without checking.
  std::vector<std::size_t> dims;
  // The elements in the class's own storage (mxGetPr and mxGetData point
  // here), elementSize(classId) bytes each; operator new aligns the bytes
  // for any element type. Full: every element. Sparse: the stored values,
  // never empty (a sparse array keeps room for at least one entry, so its
  // data is never null). Cell, struct and function handle arrays keep none.
  std::vector<unsigned char> data;
  // Sparse only. The last column start is the number of real entries, which tells an empty sparse
  // array apart from its one placeholder value.
  std::vector<mwIndex> columnStarts, rows;
  // Struct: the field names, and fieldNames.size() values per element
  // (element e's field f at e * fieldNames.size() + f), owned by the struct.
  std::vector<std::string> fieldNames;
  std::vector<mxArray*> fieldValues;
  standin::HostFunction function;         // FunctionHandle
  int declaredOutputs = 1;                 // FunctionHandle: what nargout says
  std::string exceptionId, exceptionText;  // Exception
};

namespace {

using standin::ClassId;

// What the module's inputs held when the call began.
struct InputSnapshot {
  // Not owned. The array has to outlive the call, because endCall reads it again; mxDestroyArray
  // refuses to destroy it meanwhile.
  const mxArray* array;
  std::vector<unsigned char> data;
  std::vector<mwIndex> columnStarts, rows;
};

struct HostState {
  std::mutex mutex;  // a module that breaks the thread rule still must not race
  // Arrays that exist, whoever made them. Membership is tested by address, so a stale or foreign
  // pointer can be rejected without being dereferenced.
  std::set<const mxArray*> live;
  // Made during the call in progress and not yet destroyed or returned.
  std::set<const mxArray*> madeInCall;
  std::vector<InputSnapshot> inputs;
  // Turns on the thread check, the tracking of new arrays in madeInCall and the protection of
  // inputs; set by beginCall and cleared by endCall.
  bool inCall = false;
  std::thread::id callThread;
  // Valid only while callGuarded's frame is on the stack, which is why endCallWithError checks
  // inCall and the thread before jumping.
  std::jmp_buf jump;
  // An empty errorId means no error so far; endCall uses that to decide whether outputs are handed
  // over.
  std::string errorId, errorMessage;
  std::int64_t polls = 0;
  // Kept after the call ends, so the byte limit of the latest call still applies to matrices made
  // between calls.
  standin::CallOptions options;
  // beginCall does not clear these, so misuse recorded between two calls appears in the result of
  // the second.
  std::vector<std::string> violations;
  std::vector<std::string> output;
};

// One state for the whole process, built on first use. The C interface has no context argument, so
// this is how its functions find the call in progress.
HostState& host() {
  static HostState state;
  return state;
}

// The caller must already hold state.mutex. The mutex is not recursive, so locking here would
// deadlock.
void recordViolationLocked(HostState& state, std::string what) {
  state.violations.push_back(std::move(what));
}

// Every host function starts here: during a call, only the thread that
// called mexFunction may use the host.
void checkThread(HostState& state, const char* function) {
  // The violation is only recorded: the function that asked still goes on with its work. Outside a
  // call, any thread may use the host.
  if (state.inCall && std::this_thread::get_id() != state.callThread) {
    recordViolationLocked(state, std::string(function) +
                                     " called from a thread other than the "
                                     "one that called mexFunction");
  }
}

// Whether `array` exists; a module that passes anything else is reported.
bool checkLive(HostState& state, const mxArray* array, const char* function) {
  if (array != nullptr && state.live.count(array) != 0) return true;
  recordViolationLocked(state, std::string(function) +
                                   " given an array that does not exist");
  return false;
}

// Logical and char fall to the default and are not numeric, though both have element storage;
// elementSize is the test for storage.
bool isNumericClass(ClassId c) {
  switch (c) {
    case ClassId::Double:
    case ClassId::Single:
    case ClassId::Int8:
    case ClassId::UInt8:
    case ClassId::Int16:
    case ClassId::UInt16:
    case ClassId::Int32:
    case ClassId::UInt32:
    case ClassId::Int64:
    case ClassId::UInt64: return true;
    default: return false;
  }
}

mxClassID mxClassOf(ClassId c) {
  switch (c) {
    case ClassId::Double: return mxDOUBLE_CLASS;
    case ClassId::Single: return mxSINGLE_CLASS;
    case ClassId::Int8: return mxINT8_CLASS;
    case ClassId::UInt8: return mxUINT8_CLASS;
    case ClassId::Int16: return mxINT16_CLASS;
    case ClassId::UInt16: return mxUINT16_CLASS;
    case ClassId::Int32: return mxINT32_CLASS;
    case ClassId::UInt32: return mxUINT32_CLASS;
    case ClassId::Int64: return mxINT64_CLASS;
    case ClassId::UInt64: return mxUINT64_CLASS;
    case ClassId::Logical: return mxLOGICAL_CLASS;
    case ClassId::Char: return mxCHAR_CLASS;
    case ClassId::Cell: return mxCELL_CLASS;
    case ClassId::Struct: return mxSTRUCT_CLASS;
    case ClassId::FunctionHandle: return mxFUNCTION_CLASS;
    case ClassId::Exception: return mxOBJECT_CLASS;
  }
  // Reached only by a value outside the enumerators above.
  return mxUNKNOWN_CLASS;
}

// Bytes per element; 0 for the classes whose elements are arrays.
std::size_t elementSize(ClassId c) {
  switch (c) {
    case ClassId::Double:
    case ClassId::Int64:
    case ClassId::UInt64: return 8;
    case ClassId::Single:
    case ClassId::Int32:
    case ClassId::UInt32: return 4;
    case ClassId::Int16:
    case ClassId::UInt16:
    case ClassId::Char: return sizeof(mxChar);
    case ClassId::Int8:
    case ClassId::UInt8: return 1;
    case ClassId::Logical: return sizeof(mxLogical);
    // Zero also serves as the test for "no element data": stored then makes an empty buffer, and
    // mxGetData and mxSetM refuse the array.
    default: return 0;
  }
}

// MATLAB's conversion of a double to an integer class: to the nearest
// integer (halves away from zero), saturated at the class's limits, NaN to 0.
template <class Int>
Int toInteger(double x) {
  using Limits = std::numeric_limits<Int>;
  // NaN must be caught first, as it fails both comparisons below and would reach the cast, which
  // is undefined for it.
  if (std::isnan(x)) return 0;
  const double rounded = std::round(x);
  if (rounded <= static_cast<double>(Limits::min())) return Limits::min();
  // Comparing with >= matters for 64-bit classes. The int64 maximum, 2^63 - 1, becomes 2^63 as a
  // double; an x of 2^63 is caught here, so the cast sees only values that fit. For int8, 127.5
  // rounds to 128 and gives 127, and -0.5 rounds to -1.
  if (rounded >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<Int>(rounded);
}

// Copies bytes instead of writing through a cast pointer, which keeps the access clear of
// alignment and aliasing rules. T must be as wide as elementSize says for the class, or
// neighbouring elements are overwritten.
template <class T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// The result is a double, so 64-bit integers above 2^53 may be rounded: 2^53 + 1 comes back as
// 2^53.
template <class T>
double get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return static_cast<double>(value);
}

// Stores `x` as an element of class `c` at `at`, as MATLAB's conversion
// functions (single(x), int8(x), logical(x), char(x), ...) would.
void storeElement(ClassId c, double x, unsigned char* at) {
  switch (c) {
    case ClassId::Double: put(at, x); break;
    case ClassId::Single: put(at, static_cast<float>(x)); break;
    case ClassId::Int8: put(at, toInteger<std::int8_t>(x)); break;
    case ClassId::UInt8: put(at, toInteger<std::uint8_t>(x)); break;
    case ClassId::Int16: put(at, toInteger<std::int16_t>(x)); break;
    case ClassId::UInt16: put(at, toInteger<std::uint16_t>(x)); break;
    case ClassId::Int32: put(at, toInteger<std::int32_t>(x)); break;
    case ClassId::UInt32: put(at, toInteger<std::uint32_t>(x)); break;
    case ClassId::Int64: put(at, toInteger<std::int64_t>(x)); break;
    case ClassId::UInt64: put(at, toInteger<std::uint64_t>(x)); break;
    case ClassId::Logical: put(at, static_cast<mxLogical>(x != 0.0)); break;
    // Goes through uint16 so that the code unit is rounded and saturated as well: 65.4 gives 65,
    // -1 gives 0 and 70000 gives 65535.
    case ClassId::Char: put(at, static_cast<mxChar>(toInteger<std::uint16_t>(x))); break;
    default: break;
  }
}

// The value of the element of class `c` at `at`, as double.
double loadElement(ClassId c, const unsigned char* at) {
  switch (c) {
    case ClassId::Double: return get<double>(at);
    case ClassId::Single: return get<float>(at);
    case ClassId::Int8: return get<std::int8_t>(at);
    case ClassId::UInt8: return get<std::uint8_t>(at);
    case ClassId::Int16: return get<std::int16_t>(at);
    case ClassId::UInt16: return get<std::uint16_t>(at);
    case ClassId::Int32: return get<std::int32_t>(at);
    case ClassId::UInt32: return get<std::uint32_t>(at);
    case ClassId::Int64: return get<std::int64_t>(at);
    case ClassId::UInt64: return get<std::uint64_t>(at);
    case ClassId::Logical: return get<mxLogical>(at);
    case ClassId::Char: return get<mxChar>(at);
    default: return 0.0;
  }
}

// Packs the values one after another in the storage of class c. For int16, three values take 6
// bytes and value 2 starts at byte 4.
std::vector<unsigned char> stored(ClassId c, const std::vector<double>& values) {
  const std::size_t size = elementSize(c);
  std::vector<unsigned char> data(values.size() * size);
  // The size test keeps classes without element storage from calling storeElement on a buffer that
  // has no bytes.
  for (std::size_t k = 0; size != 0 && k < values.size(); ++k)
    storeElement(c, values[k], data.data() + k * size);
  return data;
}

// The product of the extents: any zero extent gives 0 and an empty list gives 1. So {3, 4, 5}
// counts 60 elements.
std::size_t elementCount(const std::vector<std::size_t>& dims) {
  std::size_t count = 1;
  for (std::size_t extent : dims) count *= extent;
  return count;
}

// MATLAB arrays have at least two dimensions; trailing ones beyond the
// second are dropped.
std::vector<std::size_t> normalisedDims(std::vector<std::size_t> dims) {
  while (dims.size() < 2) dims.push_back(1);
  while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
  return dims;
}

// Takes ownership and registers the array as live, but not as made in the call, so arrays built by
// the test are not freed by endCall. It locks the mutex, so callers must not hold it.
mxArray* adopt(std::unique_ptr<StandinArray> array) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  mxArray* raw = array.release();
  state.live.insert(raw);
  return raw;
}

// Deletes an array and a struct's field values with it.
void destroyLocked(HostState& state, mxArray* array) {
  // The recursion reaches structs nested in structs. Each value must belong to one field only, or
  // it would be deleted twice.
  for (mxArray* value : array->fieldValues)
    if (value != nullptr) destroyLocked(state, value);
  // Both sets must forget the address before the delete. A later array may get the same address,
  // and a stale entry would make a dead pointer look live.
  state.live.erase(array);
  state.madeInCall.erase(array);
  delete array;
}

// Ends the call in progress with an error, as mexErrMsgIdAndTxt does. The
// caller must hold no lock and own no object with a destructor.
[[noreturn]] void endCallWithError(const char* id, const char* message) {
  HostState& state = host();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.inCall || std::this_thread::get_id() != state.callThread) {
      std::fprintf(stderr,
                   "stand-in host: error %s raised outside the thread of a "
                   "call: %s\n",
                   id, message);
      std::abort();  // longjmp to another thread's stack is undefined
    }
    // Copied into the state because the caller's text may sit in a stack frame that the jump
    // abandons.
    state.errorId = id;
    state.errorMessage = message;
  }
  // The block above has closed by now, so the mutex is free. Jumping with the lock held would skip
  // its destructor and leave endCall waiting for ever.
  std::longjmp(state.jump, 1);
}

bool isValidIdentifier(const char* id) {
  // Built once, on first use. At least one colon is needed, and each part starts with a letter:
  // "standin:outOfMemory" and "a:b-c:d" match, "noColon" and "a:1b" do not. Hyphens are allowed
  // only after the first colon.
  static const std::regex pattern(
      "[A-Za-z][A-Za-z0-9_]*(:[A-Za-z][A-Za-z0-9_-]*)+");
  return std::regex_match(id, pattern);
}

// Copies the contents, not just the pointers, so that a write made through a data pointer shows up
// when endCall compares. The inputs are dereferenced here, so none may be null.
std::vector<InputSnapshot> snapshot(const std::vector<const mxArray*>& inputs) {
  std::vector<InputSnapshot> snapshots;
  for (const mxArray* a : inputs)
    snapshots.push_back({a, a->data, a->columnStarts, a->rows});
  return snapshots;
}

template <class T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Has to run before callGuarded, on the thread that will enter the module, since that thread's id
// becomes the permitted one.
void beginCall(const std::vector<const mxArray*>& inputs,
               const standin::CallOptions& options) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.inCall = true;
  state.callThread = std::this_thread::get_id();
  state.madeInCall.clear();
  state.inputs = snapshot(inputs);
  state.errorId.clear();
  state.errorMessage.clear();
  state.polls = 0;
  state.options = options;
  state.output.clear();
}

// setjmp's frame: nothing here is modified between setjmp and longjmp.
bool callGuarded(standin::MexEntry entry, int nlhs, mxArray** plhs, int nrhs,
                 const mxArray** prhs) {
  // setjmp returns 0 when it sets the target and 1 when endCallWithError jumps back. It has to be
  // in the function that calls the module: once the function that called setjmp has returned, its
  // target can no longer be used.
  if (setjmp(host().jump) != 0) return false;
  entry(nlhs, plhs, nrhs, prhs);
  return true;
}

// Hands the returned outputs to the caller and frees whatever else the call
// made.
void endCall(std::vector<mxArray*>& plhs, int nlhs, standin::CallResult& result) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.inCall = false;
  // After an error the contents of plhs are ignored: whatever the module made is still in
  // madeInCall and is freed below.
  if (result.returned) {
    // Only the outputs asked for must be set. With nlhs 0 this loop does nothing, so an unset
    // plhs[0] is fine then. A missing output turns a normal return into an error, and no output is
    // handed over.
    for (int k = 0; k < nlhs && state.errorId.empty(); ++k) {
      if (plhs[k] == nullptr) {
        state.errorId = "standin:unassignedOutput";
        state.errorMessage = "One or more output arguments not assigned.";
      }
    }
  }
  if (result.returned && state.errorId.empty()) {
    for (mxArray*& out : plhs) {
      if (out == nullptr) {
        // An empty entry keeps the positions in outputs in step with those in plhs. This happens
        // for the spare slot when nlhs is 0.
        result.outputs.emplace_back();
      } else if (state.madeInCall.erase(out) == 1) {
        result.outputs.emplace_back(out);
      } else {
        recordViolationLocked(state,
                              "an output is not an array made during the call");
        result.outputs.emplace_back();
      }
    }
  }
  // The set is moved out first because destroyLocked erases from madeInCall, which would
  // invalidate an iterator over that set.
  const std::set<const mxArray*> left = std::move(state.madeInCall);
  state.madeInCall.clear();
  for (const mxArray* array : left) {
    destroyLocked(state, const_cast<mxArray*>(array));
    // Counts top-level arrays: a struct adds one, however many field values go with it, since
    // values set into a struct have left madeInCall.
    ++result.arraysFreedByHost;
  }
  // Runs whether the module returned or raised an error, so a write made before an error is still
  // reported. Dimensions are not part of the comparison.
  for (const InputSnapshot& before : state.inputs) {
    const mxArray* a = before.array;
    if (!sameBytes(a->data, before.data) ||
        !sameBytes(a->columnStarts, before.columnStarts) ||
        !sameBytes(a->rows, before.rows)) {
      recordViolationLocked(state, "mexFunction wrote into one of its inputs");
    }
  }
  state.inputs.clear();
  result.errorId = state.errorId;
  result.errorMessage = state.errorMessage;
  result.polls = state.polls;
  // Moved only after the checks above, which can still add violations of their own.
  result.violations = std::move(state.violations);
  state.violations.clear();
  result.output = std::move(state.output);
  state.output.clear();
}

}  // namespace

namespace standin {

// The values are given in column-major order as doubles and converted to the class's storage, so
// 64-bit integers above 2^53 may not be represented exactly.
ArrayPtr makeFull(ClassId classId, std::vector<std::size_t> dims,
                  std::vector<double> values, bool complex) {
  auto array = std::make_unique<StandinArray>();
  array->classId = classId;
  array->complex = complex;
  array->dims = normalisedDims(std::move(dims));
  // Fits the list to the dimensions: {2, 3} with four values gets two zeros at the end, and
  // surplus values are dropped. An empty list gives an all-zero array.
  values.resize(elementCount(array->dims), 0.0);
  array->data = stored(classId, values);
  return ArrayPtr(adopt(std::move(array)));
}

// The index vectors are stored as given, without checking them against m, n or each other; the
// caller must supply a consistent set. Column starts are needed even for an empty array, because
// mxGetScalar reads the last one.
ArrayPtr makeSparse(std::size_t m, std::size_t n,
                    std::vector<mwIndex> columnStarts, std::vector<mwIndex> rows,
                    std::vector<double> values, ClassId classId, bool complex) {
  if (classId != ClassId::Double && classId != ClassId::Logical)
    throw std::invalid_argument("MATLAB's sparse arrays are double or logical");
  auto array = std::make_unique<StandinArray>();
  array->classId = classId;
  array->complex = complex;
  array->sparse = true;
  array->dims = {m, n};
  // The placeholder keeps the data pointer non-null. It is not an entry: a 3-by-2 array with
  // column starts {0, 0, 0} still has none, although its data hold one zero.
  if (values.empty()) values.push_back(0.0);
  if (rows.empty()) rows.push_back(0);
  array->data = stored(classId, values);
  array->columnStarts = std::move(columnStarts);
  array->rows = std::move(rows);
  return ArrayPtr(adopt(std::move(array)));
}

// The declared count is only what "nargout" answers. "feval" goes by the number of outputs the
// function really returns.
ArrayPtr makeFunctionHandle(HostFunction function, int declaredOutputs) {
  auto array = std::make_unique<StandinArray>();
  array->classId = ClassId::FunctionHandle;
  array->dims = {1, 1};
  array->function = std::move(function);
  array->declaredOutputs = declaredOutputs;
  return ArrayPtr(adopt(std::move(array)));
}

// For use inside a host function: callHostFunction catches this exception and turns it into the
// error of the MATLAB-style call.
void raiseError(const std::string& id, const std::string& message) {
  throw FunctionError{id, message};
}

void pressCtrlC() {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "pressCtrlC");
  // Makes the very next poll report the interrupt: after 3 polls the threshold becomes 3, and poll
  // 4 is greater than it. Useful from a host function while a call is running, as beginCall resets
  // both values.
  state.options.interruptAfterPolls = state.polls;
}

CallResult call(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs,
                const CallOptions& options) {
  beginCall(inputs, options);
  // There is a slot even when nlhs is 0, since a MEX function may still assign plhs[0] in that
  // case.
  std::vector<mxArray*> plhs(nlhs > 1 ? nlhs : 1, nullptr);
  // The module gets a copy of the pointer list, so changing an entry of prhs does not alter the
  // caller's list.
  std::vector<const mxArray*> prhs = inputs;
  CallResult result;
  result.returned = callGuarded(entry, nlhs, plhs.data(),
                                static_cast<int>(prhs.size()), prhs.data());
  endCall(plhs, nlhs, result);
  return result;
}

}  // namespace standin

// ---------------------------------------------------------------------------
// The matrix library and MEX functions the module calls.

namespace {

// Runs query(array) under the host's checks; `fallback` when the array does
// not exist.
template <class Result, class Query>
Result query(const char* function, const mxArray* array, Result fallback,
             Query query) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, function);
  if (!checkLive(state, array, function)) return fallback;
  return query(*array);
}

// The new array, registered with the host, or null with `refusal` set when
// the host cannot make it.
mxArray* createDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity,
                            const char*& refusal) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxCreateDoubleMatrix");
  if (complexity != mxREAL) {
    // Only recorded: the matrix is still made, as a real one.
    recordViolationLocked(state, "mxCreateDoubleMatrix asked for a complex matrix");
  }
  // Dividing avoids the overflow that multiplying could cause. With a 64-bit size_t, SIZE_MAX / 8
  // is 2^61 - 1, so m = 2^61 with n = 1 is refused, though its byte count would wrap to 0. The
  // test on n prevents division by zero.
  const bool overflows = n != 0 && m > SIZE_MAX / sizeof(double) / n;
  if (overflows || m * n * sizeof(double) > state.options.arrayByteLimit) {
    refusal = "Out of memory.";
    return nullptr;
  }
  std::unique_ptr<StandinArray> array;
  try {
    array = std::make_unique<StandinArray>();
    array->dims = {m, n};
    array->data.assign(m * n * sizeof(double), 0);
  } catch (const std::bad_alloc&) {
    refusal = "Out of memory.";
    return nullptr;
  }
  state.live.insert(array.get());
  // Ties the matrix to the call, so endCall frees it if the module neither destroys nor returns
  // it.
  if (state.inCall) state.madeInCall.insert(array.get());
  return array.release();
}

}  // namespace

extern "C" {

// Like the other queries below, an array that does not exist yields the fallback and a violation
// rather than a crash, so the test goes on.
mxClassID mxGetClassID(const mxArray* a) {
  return query("mxGetClassID", a, mxUNKNOWN_CLASS,
               [](const StandinArray& s) { return mxClassOf(s.classId); });
}

bool mxIsNumeric(const mxArray* a) {
  return query("mxIsNumeric", a, false,
               [](const StandinArray& s) { return isNumericClass(s.classId); });
}

bool mxIsDouble(const mxArray* a) {
  return query("mxIsDouble", a, false,
               [](const StandinArray& s) { return s.classId == ClassId::Double; });
}

bool mxIsComplex(const mxArray* a) {
  return query("mxIsComplex", a, false, [](const StandinArray& s) { return s.complex; });
}

bool mxIsSparse(const mxArray* a) {
  return query("mxIsSparse", a, false, [](const StandinArray& s) { return s.sparse; });
}

bool mxIsChar(const mxArray* a) {
  return query("mxIsChar", a, false,
               [](const StandinArray& s) { return s.classId == ClassId::Char; });
}

bool mxIsInt64(const mxArray* a) {
  return query("mxIsInt64", a, false,
               [](const StandinArray& s) { return s.classId == ClassId::Int64; });
}

bool mxIsUint64(const mxArray* a) {
  return query("mxIsUint64", a, false,
               [](const StandinArray& s) { return s.classId == ClassId::UInt64; });
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
  return query("mxGetNumberOfDimensions", a, mwSize{0},
               [](const StandinArray& s) { return s.dims.size(); });
}

size_t mxGetNumberOfElements(const mxArray* a) {
  return query("mxGetNumberOfElements", a, size_t{0},
               [](const StandinArray& s) { return elementCount(s.dims); });
}

size_t mxGetM(const mxArray* a) {
  return query("mxGetM", a, size_t{0}, [](const StandinArray& s) { return s.dims[0]; });
}

size_t mxGetN(const mxArray* a) {
  return query("mxGetN", a, size_t{0}, [](const StandinArray& s) {
    // The product of all extents but the first: a 3-by-4-by-5 array has N = 20, so M times N is
    // still the element count.
    return elementCount({s.dims.begin() + 1, s.dims.end()});
  });
}

double mxGetScalar(const mxArray* a) {
  return query("mxGetScalar", a, 0.0, [](const StandinArray& s) {
    // A sparse array's data are never empty, so its last column start decides instead. When there
    // are entries, the result is the first stored value, which need not be element (1,1).
    const bool hasValue = s.sparse ? s.columnStarts.back() > 0 : !s.data.empty();
    return hasValue ? loadElement(s.classId, s.data.data()) : 0.0;
  });
}

double* mxGetPr(const mxArray* a) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxGetPr");
  if (!checkLive(state, a, "mxGetPr")) return nullptr;
  if (a->classId != ClassId::Double) {
    recordViolationLocked(state, "mxGetPr called on an array that is not double");
    return nullptr;
  }
  // MATLAB gives no data pointer for an empty full array.
  if (a->data.empty()) return nullptr;
  // The pointer is writable even for an input, as the MEX interface has it; writes to inputs are
  // found afterwards by comparing snapshots. It is good only until the array is destroyed.
  return reinterpret_cast<double*>(const_cast<unsigned char*>(a->data.data()));
}

void* mxGetData(const mxArray* a) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxGetData");
  if (!checkLive(state, a, "mxGetData")) return nullptr;
  // Asks for storage, not for a numeric class, so logical and char arrays pass as well.
  if (elementSize(a->classId) == 0) {
    recordViolationLocked(state,
                          "mxGetData called on a cell, struct or function handle array");
    return nullptr;
  }
  if (a->data.empty()) return nullptr;
  return const_cast<unsigned char*>(a->data.data());
}

mwIndex* mxGetJc(const mxArray* a) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxGetJc");
  if (!checkLive(state, a, "mxGetJc")) return nullptr;
  if (!a->sparse) {
    recordViolationLocked(state, "mxGetJc called on a full array");
    return nullptr;
  }
  // Points into the array's own vector, which keeps ownership; the module must not free it.
  return const_cast<mwIndex*>(a->columnStarts.data());
}

mwIndex* mxGetIr(const mxArray* a) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxGetIr");
  if (!checkLive(state, a, "mxGetIr")) return nullptr;
  if (!a->sparse) {
    recordViolationLocked(state, "mxGetIr called on a full array");
    return nullptr;
  }
  return const_cast<mwIndex*>(a->rows.data());
}

int mxGetString(const mxArray* a, char* text, mwSize size) {
  return query("mxGetString", a, 1, [text, size](const StandinArray& s) {
    // Returns before touching the buffer, since with size 0 there is not even room for a
    // terminator.
    if (s.classId != ClassId::Char || size == 0) return 1;
    const std::size_t count = s.data.size() / sizeof(mxChar);
    // One char is kept for the terminator. Five code units with size 4 give three chars and the
    // result 1; with size 6 all five fit and the result is 0.
    const std::size_t length = std::min(count, size - 1);
    for (std::size_t k = 0; k < length; ++k)
      text[k] = static_cast<char>(loadElement(ClassId::Char, &s.data[k * sizeof(mxChar)]));
    text[length] = '\0';
    return length == count ? 0 : 1;
  });
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  // Only trivially destructible locals here: the refusal ends the call with
  // longjmp.
  const char* refusal = nullptr;
  mxArray* array = createDoubleMatrix(m, n, complexity, refusal);
  if (refusal != nullptr) endCallWithError("standin:outOfMemory", refusal);
  return array;
}

void mxDestroyArray(mxArray* a) {
  // Null is accepted silently, unlike in the query functions, where it is a violation.
  if (a == nullptr) return;
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxDestroyArray");
  if (!checkLive(state, a, "mxDestroyArray")) return;
  if (state.inCall) {
    // Inputs belong to the caller. Deleting one would also leave endCall comparing its snapshot
    // with freed memory.
    for (const InputSnapshot& input : state.inputs) {
      if (input.array == a) {
        recordViolationLocked(state, "mxDestroyArray called on an input");
        return;
      }
    }
  }
  destroyLocked(state, a);
}

bool mxIsLogical(const mxArray* a) {
  return query("mxIsLogical", a, false,
               [](const StandinArray& s) { return s.classId == ClassId::Logical; });
}

void mxSetM(mxArray* a, mwSize m) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxSetM");
  if (!checkLive(state, a, "mxSetM")) return;
  const std::size_t size = elementSize(a->classId);
  std::vector<std::size_t> dims = a->dims;
  dims[0] = m;
  const std::size_t bytes = elementCount(dims) * size;
  // Shrinking or keeping the size is allowed. A 4-by-2 double matrix has 64 bytes: m = 2 needs 32
  // and passes, while m = 5 needs 80 and is refused with the array unchanged.
  if (a->sparse || size == 0 || bytes > a->data.size()) {
    recordViolationLocked(state, "mxSetM would grow an array past its data, or is not full numeric");
    return;
  }
  a->dims = dims;
  // Cuts the tail and moves nothing: the first elements in storage order remain, so a module that
  // shortens several columns must pack them first. Shrinking a vector does not reallocate, so
  // pointers to the kept elements stay valid.
  a->data.resize(bytes);
}

mxArray* mxCreateDoubleScalar(double value) {
  // Does not come back when the matrix is refused, so the copy below always has its 8 bytes.
  mxArray* array = mxCreateDoubleMatrix(1, 1, mxREAL);
  std::memcpy(array->data.data(), &value, sizeof value);
  return array;
}

mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fieldCount, const char** fieldNames) {
  auto array = std::make_unique<StandinArray>();
  array->classId = ClassId::Struct;
  array->dims = {m, n};
  // The names are copied, so the caller's strings need not outlast this call.
  for (int f = 0; f < fieldCount; ++f) array->fieldNames.emplace_back(fieldNames[f]);
  array->fieldValues.assign(m * n * static_cast<std::size_t>(fieldCount), nullptr);
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxCreateStructMatrix");
  state.live.insert(array.get());
  if (state.inCall) state.madeInCall.insert(array.get());
  return array.release();
}

void mxSetFieldByNumber(mxArray* a, mwIndex index, int field, mxArray* value) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mxSetFieldByNumber");
  if (!checkLive(state, a, "mxSetFieldByNumber")) return;
  const std::size_t fields = a->fieldNames.size();
  if (a->classId != ClassId::Struct || field < 0 || static_cast<std::size_t>(field) >= fields ||
      index >= elementCount(a->dims)) {
    recordViolationLocked(state, "mxSetFieldByNumber given no field of a struct");
    return;
  }
  // Null is a permitted value and leaves the field unset; anything else must be a live array.
  if (value != nullptr && !checkLive(state, value, "mxSetFieldByNumber")) return;
  // Values are grouped by element: with 3 fields, field 2 of element 1 is at 1 * 3 + 2 = 5.
  mxArray*& slot = a->fieldValues[index * fields + static_cast<std::size_t>(field)];
  if (slot != nullptr) recordViolationLocked(state, "mxSetFieldByNumber left a value to leak");
  slot = value;
  // Without this, endCall would free the value by itself and again through its struct. It stays in
  // the live set, so the module can go on using it.
  state.madeInCall.erase(value);  // the struct owns it now
}

mxArray* mxGetField(const mxArray* a, mwIndex index, const char* fieldName) {
  return query("mxGetField", a, static_cast<mxArray*>(nullptr),
               [index, fieldName](const StandinArray& s) -> mxArray* {
                 const std::size_t fields = s.fieldNames.size();
                 for (std::size_t f = 0; f < fields; ++f) {
                   // An unknown name and an index past the last element both end in null, without
                   // a violation. The struct keeps ownership of the value returned.
                   if (s.fieldNames[f] == fieldName && index < elementCount(s.dims))
                     return s.fieldValues[index * fields + f];
                 }
                 return nullptr;
               });
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf only measures and uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size includes the terminator, which lands on the one std::string already keeps after its
  // last character.
  std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mexPrintf");
  // The prefix tells printed text from evaluated commands, as both share this list in the order
  // they happened.
  state.output.push_back("print:" + text);
  return length;
}

mxArray* mexEvalStringWithTrap(const char* command) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "mexEvalStringWithTrap");
  state.output.push_back(std::string("eval:") + command);
  return nullptr;
}

}  // extern "C"

namespace {

// Runs the host function `name` for mexCallMATLAB. Returns true with the
// outputs in plhs, or false with the error in id and message.
bool callHostFunction(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name,
                      std::string& id, std::string& message) {
  HostState& state = host();
  standin::HostFunction function;
  std::vector<const mxArray*> inputs;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    checkThread(state, "mexCallMATLAB");
    for (int k = 0; k < nrhs; ++k)
      if (!checkLive(state, prhs[k], "mexCallMATLAB")) return false;
    const std::string called = name;
    // An exception raised again takes the same way out as a new failure: its id and text go back
    // to the caller, which traps them or ends the call.
    if (called == "rethrow" && nrhs == 1 && prhs[0]->classId == ClassId::Exception) {
      id = prhs[0]->exceptionId;
      message = prhs[0]->exceptionText;
      return false;
    }
    const bool onHandle = nrhs >= 1 && prhs[0]->classId == ClassId::FunctionHandle;
    if (called == "nargout" && onHandle && nrhs == 1) {
      const double declared = prhs[0]->declaredOutputs;
      // Answers "nargout" through the same path as a real function, so the output count and
      // ownership are handled once, below.
      function = [declared](const std::vector<const mxArray*>&, int) {
        std::vector<standin::ArrayPtr> count;
        count.push_back(standin::makeFull(ClassId::Double, {1, 1}, {declared}));
        return count;
      };
    } else if (called == "feval" && onHandle) {
      function = prhs[0]->function;
      // The handle itself is left out: the function sees only the inputs that follow it.
      inputs.assign(prhs + 1, prhs + nrhs);
    } else {
      recordViolationLocked(state, "mexCallMATLAB called " + called +
                                       ", which the stand-in does not know");
      id = "MATLAB:UndefinedFunction";
      message = "Undefined function '" + called + "'.";
      return false;
    }
  }
  std::vector<standin::ArrayPtr> outputs;
  try {
    // Runs with the mutex released, because a host function may itself use the host, as makeFull
    // does to register its result; holding the lock here would deadlock.
    outputs = function(inputs, nlhs);
  } catch (const standin::FunctionError& error) {
    id = error.id;
    message = error.message;
    return false;
  }
  // Checked before any output is released, so on failure the outputs still have their owner and
  // plhs is untouched.
  if (static_cast<int>(outputs.size()) < nlhs) {
    id = "MATLAB:TooManyOutputs";
    message = "Too many output arguments.";
    return false;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  for (int k = 0; k < nlhs; ++k) {
    // Ownership passes to the call, and outputs beyond nlhs stay in the vector and are dropped
    // with it. With nlhs 0 that is all of them. The vector is declared before the lock, so the
    // mutex is free again by then.
    plhs[k] = outputs[k].release();
    if (state.inCall) state.madeInCall.insert(plhs[k]);
  }
  return true;
}

// MATLAB's mexCallMATLAB on error: the call ends (longjmp), so nothing with
// a destructor may live in this frame.
[[noreturn]] void endCallWithFunctionError(const char* id, const char* message) {
  endCallWithError(id, message);
}

}  // namespace

extern "C" {

mxArray* mexCallMATLABWithTrap(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                               const char* name) {
  std::string id, message;
  if (callHostFunction(nlhs, plhs, nrhs, prhs, name, id, message)) return nullptr;
  auto exception = std::make_unique<StandinArray>();
  exception->classId = ClassId::Exception;
  exception->dims = {1, 1};
  exception->exceptionId = id;
  exception->exceptionText = message;
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.live.insert(exception.get());
  // The exception belongs to the call like any other new array, so endCall frees it if the module
  // does not.
  if (state.inCall) state.madeInCall.insert(exception.get());
  return exception.release();
}

int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
  // Plain buffers survive until the jump with nothing to destroy. Longer text is cut to 255 and
  // 1023 characters.
  char id[256], message[1024];
  {
    // This inner block destroys the strings before the call below, which does not return and would
    // skip their destructors.
    std::string errorId, errorMessage;
    if (callHostFunction(nlhs, plhs, nrhs, prhs, name, errorId, errorMessage)) return 0;
    std::snprintf(id, sizeof id, "%s", errorId.c_str());
    std::snprintf(message, sizeof message, "%s", errorMessage.c_str());
  }
  endCallWithFunctionError(id, message);
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  // A fixed buffer, because a std::string would not be destroyed by the jump. Text beyond 1023
  // characters is cut off.
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  {
    HostState& state = host();
    std::lock_guard<std::mutex> lock(state.mutex);
    checkThread(state, "mexErrMsgIdAndTxt");
    // A malformed identifier is reported as a violation, but the error is still raised with it.
    // The enclosing block ends before that, as endCallWithError locks the same mutex.
    if (!isValidIdentifier(id)) {
      recordViolationLocked(state, std::string("malformed error identifier '") +
                                       id + "'");
    }
  }
  endCallWithError(id, message);
}

// MATLAB's libut: true when the user has pressed Ctrl+C. Here, after the
// number of polls the call was given.
bool utIsInterruptPending(void) {
  HostState& state = host();
  std::lock_guard<std::mutex> lock(state.mutex);
  checkThread(state, "utIsInterruptPending");
  if (!state.inCall) {
    recordViolationLocked(state, "utIsInterruptPending called outside a call");
    return false;
  }
  // Each poll during a call counts, also those after the interrupt became pending, and endCall
  // reports the total.
  const std::int64_t poll = ++state.polls;
  const std::int64_t after = state.options.interruptAfterPolls;
  // With a threshold of 2, polls 1 and 2 give false, and poll 3 and later ones give true. With 0
  // the first poll already gives true, and a negative threshold means no interrupt.
  return after >= 0 && poll > after;
}

}  // extern "C"
