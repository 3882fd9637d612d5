// The stand-in host's MEX interface: the entry point a module defines and
// the host calls it provides, as MATLAB documents them. Errors follow
// MATLAB's rules: mexErrMsgIdAndTxt does not return (here it ends the call
// with longjmp, so no destructor of the module runs on the way out) and the
// message is shown as given, without the module's name in front.
#pragma once

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

// Defined by the module.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Ends the call with error `id` ("component:mnemonic") and the printf-style
// message.
KELVANE_STANDIN_API void mexErrMsgIdAndTxt(const char* id, const char* format, ...);

// Prints to the host's output (CallResult::output keeps it).
KELVANE_STANDIN_API int mexPrintf(const char* format, ...);

// Evaluates a command: the stand-in only records it in CallResult::output,
// and it never fails. Returns null, or an MException when it failed.
KELVANE_STANDIN_API mxArray* mexEvalStringWithTrap(const char* command);

// Calls the host function `name` with nrhs inputs for nlhs outputs. The
// stand-in knows "feval" (prhs[0] a function handle, called with the other
// inputs) and "rethrow" (prhs[0] an MException, raised again). The outputs
// are arrays of the call, which the module destroys or returns. An error
// in the function, or fewer outputs than asked, ends the call as
// mexErrMsgIdAndTxt does (longjmp); the WithTrap form returns it instead as
// an MException array (null when there was none).
KELVANE_STANDIN_API int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[],
                                      const char* name);
KELVANE_STANDIN_API mxArray* mexCallMATLABWithTrap(int nlhs, mxArray* plhs[], int nrhs,
                                                   mxArray* prhs[], const char* name);

// utIsInterruptPending, MATLAB's Ctrl+C flag, is not declared by MATLAB's
// headers either: the module declares it itself (standin_host.cpp defines
// it).

#ifdef __cplusplus
}
#endif
