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

// utIsInterruptPending, MATLAB's Ctrl+C flag, is not declared by MATLAB's
// headers either: the module declares it itself (standin_host.cpp defines
// it).

#ifdef __cplusplus
}
#endif
