// The stand-in host's matrix library: the mx functions that the gateway
// calls, with the signatures and behaviour that MATLAB documents for the
// separate-complex, 64-bit-size interface (-R2017b). Written here from that
// documentation; the implementation (standin_host.cpp) keeps each array's
// elements in its own class's storage, as MATLAB does.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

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

// An array's class, by the names MATLAB documents; the numbers are the
// stand-in's own (a module uses the names only).
typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS,
  mxOBJECT_CLASS
} mxClassID;

// The element storage of logical and char arrays: one byte holding 0 or 1,
// and one UTF-16 code unit.
typedef bool mxLogical;
#ifdef __cplusplus
typedef char16_t mxChar;
#else
typedef uint16_t mxChar;
#endif

// Class and storage. mxIsNumeric: double, single and the integer classes
// (not logical, not char).
KELVANE_STANDIN_API mxClassID mxGetClassID(const mxArray* array);
KELVANE_STANDIN_API bool mxIsNumeric(const mxArray* array);
KELVANE_STANDIN_API bool mxIsDouble(const mxArray* array);
KELVANE_STANDIN_API bool mxIsComplex(const mxArray* array);
KELVANE_STANDIN_API bool mxIsSparse(const mxArray* array);
KELVANE_STANDIN_API bool mxIsChar(const mxArray* array);
KELVANE_STANDIN_API bool mxIsLogical(const mxArray* array);
KELVANE_STANDIN_API bool mxIsInt64(const mxArray* array);
KELVANE_STANDIN_API bool mxIsUint64(const mxArray* array);

// Size: M is the first dimension, N the product of all the others.
KELVANE_STANDIN_API mwSize mxGetNumberOfDimensions(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetNumberOfElements(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetM(const mxArray* array);
KELVANE_STANDIN_API size_t mxGetN(const mxArray* array);
// Sets the first dimension. As in MATLAB, the data are not reallocated: a
// module may shrink an array this way, never grow it.
KELVANE_STANDIN_API void mxSetM(mxArray* array, mwSize m);

// Data. mxGetScalar converts the first element of any numeric class to
// double; mxGetPr is for double arrays only; mxGetData gives the elements of
// any numeric, logical or char array in the class's own storage (float for
// single, int8_t to uint64_t, mxLogical, mxChar; a sparse array's stored
// values); both give null for an empty full array. mxGetJc and mxGetIr give
// a sparse array's column starts and row indices.
KELVANE_STANDIN_API double mxGetScalar(const mxArray* array);
KELVANE_STANDIN_API double* mxGetPr(const mxArray* array);
KELVANE_STANDIN_API void* mxGetData(const mxArray* array);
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
KELVANE_STANDIN_API mxArray* mxCreateDoubleScalar(double value);
// An m-by-n struct array with the given fields, every value null.
KELVANE_STANDIN_API mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fieldCount,
                                                  const char** fieldNames);
// Field `field` of element `index` becomes `value`, which the struct then
// owns: destroying the struct destroys it.
KELVANE_STANDIN_API void mxSetFieldByNumber(mxArray* array, mwIndex index, int field,
                                            mxArray* value);
// The value of a field, or null when there is no such field or no value.
KELVANE_STANDIN_API mxArray* mxGetField(const mxArray* array, mwIndex index,
                                        const char* fieldName);
// Destroys the array, and a struct's field values with it.
KELVANE_STANDIN_API void mxDestroyArray(mxArray* array);

#ifdef __cplusplus
}
#endif
