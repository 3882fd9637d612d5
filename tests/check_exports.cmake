# Fails unless the module's dynamic symbol table defines exactly
# mexFunction and mexfilerequiredapiversion, and unless it needs no OpenMP
# runtime (a second one in a host that has its own is a known crash).
# Run as: cmake -DNM=<nm> -DMODULE=<file> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "mexFunction;mexfilerequiredapiversion")
  message(FATAL_ERROR "${MODULE} exports [${names}], want exactly "
                      "[mexFunction;mexfilerequiredapiversion]")
endif()
# The library's name stands in the dynamic string table when it is needed.
file(STRINGS ${MODULE} openmp REGEX "libgomp|libiomp|libomp")
if(openmp)
  message(FATAL_ERROR "${MODULE} needs an OpenMP runtime: ${openmp}")
endif()
message(STATUS "${MODULE} exports exactly: ${names}")
