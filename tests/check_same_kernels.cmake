# Fails unless MODULE, another build of the module (the Octave package's),
# holds the instruction-set code that REFERENCE, this build's, holds: the
# same vector register widths (the AVX2 and AVX-512 kernels, each compiled
# with its own flag) and, if REFERENCE has it, the solver's run-time CPU
# check (the dispatch). Every path gives the same bits, so a build that lost
# a kernel or its dispatch shows only in its code.
#   cmake -DOBJDUMP=... -DREFERENCE=<module> -DMODULE=<module> -P check_same_kernels.cmake
function(kernel_traits file out)
  execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
  endif()
  set(traits)
  foreach(register xmm ymm zmm)
    if(listing MATCHES "%${register}[0-9]")
      list(APPEND traits ${register})
    endif()
  endforeach()
  # A function of the solver (its listing runs to the next empty line)
  # that reads the CPU model that __builtin_cpu_supports fills in.
  if(listing MATCHES "<kelvane::[^\n]*>:\n([^\n]+\n)*[^\n]*__cpu_model")
    list(APPEND traits cpu-dispatch)
  endif()
  set(${out} "${traits}" PARENT_SCOPE)
endfunction()

kernel_traits(${REFERENCE} want)
kernel_traits(${MODULE} got)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "${MODULE} has [${got}], ${REFERENCE} has [${want}]")
endif()
message(STATUS "both modules have [${want}]")
