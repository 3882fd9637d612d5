# Fails if a function compiled into an instruction-set kernel (an AVX2 or
# AVX-512 file of the sample pass or of the sweep) is also defined, as a
# weak symbol, in another member of the solver library. The linker keeps one
# copy of such a function for every caller, so portable code could end up
# running AVX-512 instructions on a CPU without them. Inline helpers in the
# kernel headers must therefore be templates on the lane type or static.
#   cmake -DNM=... -DLIBRARY=... -P check_kernel_isolation.cmake
execute_process(COMMAND ${NM} -A -C --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

# Lines look like "lib.a:member.o:0000000000000000 W symbol"; a template's
# symbol starts with its return type.
string(REGEX MATCHALL "[^\n]*:[^:\n]+\\.o:[0-9a-f]+ [WV] [^\n]*kelvane::[^\n]*" weak "${listing}")
set(kernel_symbols)
set(other_symbols)
foreach(line IN LISTS weak)
  string(REGEX REPLACE "^.*:([^:]+\\.o):[0-9a-f]+ [WV] (.*)$" "\\1" member "${line}")
  string(REGEX REPLACE "^.*:([^:]+\\.o):[0-9a-f]+ [WV] (.*)$" "\\2" symbol "${line}")
  if(member MATCHES "(sample|sweep)_pass_avx")
    list(APPEND kernel_symbols "${symbol}")
  else()
    list(APPEND other_symbols "${symbol}")
  endif()
endforeach()

set(shared)
foreach(symbol IN LISTS kernel_symbols)
  list(FIND other_symbols "${symbol}" found)
  if(NOT found EQUAL -1)
    list(APPEND shared "${symbol}")
  endif()
endforeach()
list(REMOVE_DUPLICATES shared)
if(shared)
  string(REPLACE ";" "\n  " shared "${shared}")
  message(FATAL_ERROR "kernel code shared with other files:\n  ${shared}")
endif()
message(STATUS "no kernel function shared outside its file")
