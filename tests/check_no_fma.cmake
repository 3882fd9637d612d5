# Fails if the solver library's object code contains a fused multiply-add,
# which would change results in the last bit. The probe object must contain
# one, or the disassembly or the pattern is not doing its job.
#   cmake -DOBJDUMP=... -DLIBRARY=... -DPROBE=... -P check_no_fma.cmake
# x86: vfmadd231pd and the like; ARM: fmadd, fnmsub, ... and the vector
# fmla, fmls.
set(fma_pattern "[ \t](v?fn?m(add|sub)[0-9a-z]*|fml[as])[ \t]")

function(fma_lines file out)
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
  endif()
  # The bare pattern first: the whole-line one backtracks over every line of
  # the listing, minutes for a sanitizer build's.
  set(found)
  string(REGEX MATCH "${fma_pattern}" any "${listing}")
  if(any)
    string(REGEX MATCHALL "[^\n]*${fma_pattern}[^\n]*" found "${listing}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

fma_lines(${PROBE} probe_hits)
if(NOT probe_hits)
  message(FATAL_ERROR "no FMA found in the probe ${PROBE}: the check is blind")
endif()

fma_lines(${LIBRARY} library_hits)
if(library_hits)
  list(LENGTH library_hits count)
  list(SUBLIST library_hits 0 5 first)
  string(REPLACE ";" "\n" first "${first}")
  message(FATAL_ERROR "${count} FMA instructions in ${LIBRARY}, first:\n${first}")
endif()
message(STATUS "no FMA instruction in ${LIBRARY}")
