// The stand-in host's matrix library: the mx functions that the gateway
// calls, with the signatures and behaviour that MATLAB documents for the
// separate-complex, 64-bit-size interface (-R2017b). Written here from that
// documentation; the implementation (standin_host.cpp) keeps every array as
// plain vectors of doubles.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#if defined(_WIN32) && defined(KELVANE_STANDIN_BUILDING)
#define KELVANE_STANDIN_API __declspec(dllexport)
#elif defined(_WIN32)
#define KELVANE_STANDIN_API __declspec(dllimport)
#else
#define KELVANE_STANDIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef size_t mwSize;
typedef size_t mwIndex;

typedef struct StandinArray mxArray;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

// Class and storage.
KELVANE_STANDIN_API bool mxIsNumeric(const mxArray* array);
KELVANE_STANDIN_API bool mxIsDouble(const mxArray* array);
KELVANE_STANDIN_API bool mxIsComplex(const mxArray* array);
KELVANE_STANDIN_API bool mxIsSparse(const mxArray* array);
KELVANE_STANDIN_API bool mxIsChar(const mxArray* array);

// Size: M is the first dimension, N the product of all the others.
KELVANE_STANDIN_API mwSize mxGetNumberOfDimensions(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetNumberOfElements(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetM(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetN(const mxArray* array);

// Data. mxGetScalar converts the first element of any numeric class to
// double; mxGetPr is for double arrays only; mxGetJc and mxGetIr give a
// sparse array's column starts and row indices.
KELVANE_STANDIN_API double mxGetScalar(const mxArray* array);
KELVANE_STANDIN_API double* mxGetPr(const mxArray* array);
KELVANE_STANDIN_API mwIndex* mxGetJc(const mxArray* array);
KELVANE_STANDIN_API mwIndex* mxGetIr(const mxArray* array);

// A char array's text, in column-major order, as a C string in `text`
// (room for `size` chars with the terminator). Returns 0, or 1 when the
// array is not char or the text was cut short to fit.
KELVANE_STANDIN_API int mxGetString(const mxArray* array, char* text, mwSize size);

// A zero-filled m-by-n double matrix. When the host cannot make it, the call
// ends in the host's own out-of-memory error; this never returns null.
KELVANE_STANDIN_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n,
                                                  mxComplexity complexity);
KELVANE_STANDIN_API void mxDestroyArray(mxArray* array);

#ifdef __cplusplus
}
#endif
