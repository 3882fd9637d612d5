// The stand-in host's own side, for the test programs: making the arrays a
// MATLAB user passes, calling a module's mexFunction the way MATLAB does,
// and reporting what the call did.
//
// MATLAB's rules that differ from Octave's, which the stand-in keeps:
//   - an error ends the call with longjmp out of mexErrMsgIdAndTxt, so any
//     C++ object still alive in the module at that point is never destroyed
//     (LeakSanitizer then reports it); the message is kept as given;
//   - arrays the module made during the call and neither returned nor
//     destroyed are freed by the host when the call ends, error or not;
//   - only the thread that called mexFunction may call into the host: a call
//     from any other thread is reported as a violation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mex.h"

// MATLAB's Ctrl+C flag. The module declares it itself, as for MATLAB, whose
// headers do not; declared here for the host's own tests.
extern "C" KELVANE_STANDIN_API bool utIsInterruptPending(void);

namespace standin {

enum class ClassId {
  Double,
  Single,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Logical,
  Char,
  Cell,
  Struct,
  FunctionHandle,
  Exception,  // an MException, as mexCallMATLABWithTrap returns
};

struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// A full array of the given class and dimensions. `values` are its elements
// in column-major order, as doubles (character codes for Char; ignored for
// Cell, Struct and FunctionHandle); missing ones are zero. They are stored in
// the class's own storage as MATLAB's conversion functions would store them
// (rounded and saturated for the integer classes, nonzero as true for
// Logical).
KELVANE_STANDIN_API ArrayPtr makeFull(ClassId classId,
                                      std::vector<std::size_t> dims,
                                      std::vector<double> values = {},
                                      bool complex = false);

// An m-by-n sparse array in compressed columns: column j holds the entries
// columnStarts[j] .. columnStarts[j + 1] - 1 of rows and values. Double or
// Logical, the only sparse classes MATLAB has (std::invalid_argument else).
KELVANE_STANDIN_API ArrayPtr makeSparse(std::size_t m, std::size_t n,
                                        std::vector<mwIndex> columnStarts,
                                        std::vector<mwIndex> rows,
                                        std::vector<double> values,
                                        ClassId classId = ClassId::Double,
                                        bool complex = false);

// A MATLAB function, as a function handle holds it: called with its inputs
// and the number of outputs asked for, it returns the outputs it gives
// (possibly fewer), or ends in an error with raiseError.
using HostFunction =
    std::function<std::vector<ArrayPtr>(const std::vector<const mxArray*>& inputs, int nargout)>;

// declaredOutputs is what nargout(f) answers: the outputs f's definition
// declares (negative with varargout).
KELVANE_STANDIN_API ArrayPtr makeFunctionHandle(HostFunction function,
                                                int declaredOutputs = 1);

// What raiseError throws; the host catches it where it called the function.
struct FunctionError {
  std::string id, message;
};

// error(id, message) inside a HostFunction.
[[noreturn]] KELVANE_STANDIN_API void raiseError(const std::string& id,
                                                 const std::string& message);

// The user presses Ctrl+C: utIsInterruptPending says yes from its next poll.
KELVANE_STANDIN_API void pressCtrlC();

using MexEntry = void (*)(int nlhs, mxArray* plhs[], int nrhs,
                          const mxArray* prhs[]);

struct CallOptions {
  // utIsInterruptPending answers false to this many polls, then true; a
  // negative count never interrupts.
  std::int64_t interruptAfterPolls = -1;
  // mxCreateDoubleMatrix requests for more bytes end the call in the host's
  // out-of-memory error, as MATLAB's do when memory runs out.
  std::size_t arrayByteLimit = SIZE_MAX;
};

struct CallResult {
  bool returned = false;     // mexFunction returned rather than raised
  std::string errorId;       // the error the call ended in, if any
  std::string errorMessage;
  // plhs[0 .. max(nlhs, 1) - 1] when the call succeeded (a null entry where
  // nothing was assigned beyond the requested ones); empty after an error.
  std::vector<ArrayPtr> outputs;
  std::int64_t polls = 0;         // utIsInterruptPending calls
  int arraysFreedByHost = 0;      // made in the call, neither returned nor destroyed
  std::vector<std::string> violations;  // host rules the module broke
  // What the module printed and evaluated, in order: "print:<text>" for
  // each mexPrintf, "eval:<command>" for each mexEvalStringWithTrap.
  std::vector<std::string> output;
};

// Calls entry(nlhs, plhs, inputs.size(), inputs) as MATLAB would, with the
// error handling and clean-up described above.
KELVANE_STANDIN_API CallResult call(MexEntry entry, int nlhs,
                                    const std::vector<const mxArray*>& inputs,
                                    const CallOptions& options = {});

}  // namespace standin
