# Fails unless every version that README.md and doc/*.md name (the package
# kelvane-X.Y.Z, its folders and tarball, and "Version X.Y.Z") is the one set
# in CMakeLists.txt, and the README names one at least.
#   cmake -DROOT=<source tree> -DVERSION=... -P check_doc_version.cmake
file(GLOB pages "${ROOT}/doc/*.md")
set(total 0)
foreach(page IN ITEMS "${ROOT}/README.md" ${pages})
  file(READ "${page}" text)
  string(REGEX MATCHALL "(kelvane-|Version )[0-9]+\\.[0-9]+\\.[0-9]+" mentions "${text}")
  if(page STREQUAL "${ROOT}/README.md" AND NOT mentions)
    message(FATAL_ERROR "${page} names no version; it is ${VERSION}")
  endif()
  foreach(mention IN LISTS mentions)
    string(REGEX REPLACE "^[^0-9]+" "" version "${mention}")
    if(NOT version STREQUAL VERSION)
      message(FATAL_ERROR "${page} says '${mention}'; the version is ${VERSION}")
    endif()
    math(EXPR total "${total} + 1")
  endforeach()
endforeach()
message(STATUS "README.md and doc/: ${total} mentions of version ${VERSION}")
