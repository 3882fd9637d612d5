# Fails unless every version the README names (the package kelvane-X.Y.Z,
# its folders and tarball, and "Version X.Y.Z") is the one set in
# CMakeLists.txt, and it names one at least.
#   cmake -DREADME=... -DVERSION=... -P check_readme_version.cmake
file(READ ${README} text)
string(REGEX MATCHALL "(kelvane-|Version )[0-9]+\\.[0-9]+\\.[0-9]+" mentions "${text}")
if(NOT mentions)
  message(FATAL_ERROR "${README} names no version; it is ${VERSION}")
endif()
foreach(mention IN LISTS mentions)
  string(REGEX REPLACE "^[^0-9]+" "" version "${mention}")
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "${README} says '${mention}'; the version is ${VERSION}")
  endif()
endforeach()
list(LENGTH mentions count)
message(STATUS "${README}: ${count} mentions of version ${VERSION}")
