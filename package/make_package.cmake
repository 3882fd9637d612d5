cmake_minimum_required(VERSION 3.18)
# Stages the Octave package and packs it: cmake -DFILES=<package_files.cmake>
# -DSTAGE=<folder> -DTARBALL=<path> -P make_package.cmake (run by the
# kelvane_package target; see CMakeLists.txt here).
include(${FILES})

# NEWS tells users what changed in each release: it must have an entry for
# the version being packed.
file(STRINGS ${PACKAGE_SOURCE_DIR}/NEWS news_headings REGEX "^kelvane [0-9]")
if(NOT "kelvane ${KELVANE_VERSION}" IN_LIST news_headings)
  message(FATAL_ERROR "package/NEWS has no entry 'kelvane ${KELVANE_VERSION}' "
                      "for the version set in CMakeLists.txt; add one at the top")
endif()

set(root ${STAGE}/${KELVANE_PACKAGE_NAME})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)

file(COPY ${GENERATED_DIR}/DESCRIPTION ${PACKAGE_SOURCE_DIR}/INDEX
          ${PACKAGE_SOURCE_DIR}/NEWS DESTINATION ${root})
configure_file(${SOURCE_DIR}/LICENSE ${root}/COPYING COPYONLY)

file(COPY ${SOURCE_DIR}/mex/Kelvane.m ${SOURCE_DIR}/mex/kelvaneStepSizes.m
          ${MODULE_DIR}/kelvaneVersion.m ${GENERATED_DIR}/Contents.m
     DESTINATION ${root}/inst)

# The module's self-tests go where pkg install puts them beside Kelvane.mex
# (src/*tst): pkg test runs a folder's tests from inside it, and in the
# folder of inst/Kelvane.m that help file would stand in for the module.
file(COPY ${PACKAGE_SOURCE_DIR}/Makefile ${GENERATED_DIR}/sources.mk
          ${SOURCE_DIR}/mex/Kelvane.cpp-tst
     DESTINATION ${root}/src)
foreach(file IN LISTS SRC_FILES)
  get_filename_component(folder ${file} DIRECTORY)
  file(COPY ${SOURCE_DIR}/${file} DESTINATION ${root}/src/${folder})
endforeach()
# make_kelvane in the package's sources copies the version file from here.
file(COPY ${MODULE_DIR}/kelvaneVersion.m DESTINATION ${root}/src/mex)

file(REMOVE ${TARBALL})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E chdir ${STAGE}
          ${CMAKE_COMMAND} -E tar czf ${TARBALL} ${KELVANE_PACKAGE_NAME}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not write ${TARBALL}")
endif()
message(STATUS "Octave package: ${TARBALL}")
