# Fails unless the Windows module's export table names exactly mexFunction
# and mexfilerequiredapiversion, and unless it needs no DLL beyond Windows'
# own, the C runtime and the host's matrix library (no MinGW runtime DLL,
# which a MATLAB user does not have).
# Run as: cmake -DOBJDUMP=<objdump> -DMODULE=<file> -P check_pe_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${MODULE}")
endif()

# The name table follows "[Ordinal/Name Pointer] Table", one
# "\t[   0] name" line per export.
string(FIND "${listing}" "[Ordinal/Name Pointer] Table" table_start)
if(table_start EQUAL -1)
  message(FATAL_ERROR "${MODULE} has no export name table:\n${listing}")
endif()
string(SUBSTRING "${listing}" ${table_start} -1 table)
string(FIND "${table}" "\n\n" table_end)
string(SUBSTRING "${table}" 0 ${table_end} table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "mexFunction;mexfilerequiredapiversion")
  message(FATAL_ERROR "${MODULE} exports [${names}], want exactly "
                      "[mexFunction;mexfilerequiredapiversion]")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
string(REPLACE "DLL Name: " "" imports "${imports}")
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|libmx-standin|api-ms-win-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "${MODULE} needs ${dll}; imports: [${imports}]")
  endif()
endforeach()
message(STATUS "${MODULE} exports exactly: ${names}; imports: ${imports}")
