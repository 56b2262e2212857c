# cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P install_check.cmake
# Installs the build under PREFIX, then checks the program and the manual page are there and
# the installed program runs.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
include(GNUInstallDirs)
foreach(file "${CMAKE_INSTALL_BINDIR}/raytrace" "${CMAKE_INSTALL_MANDIR}/man1/raytrace.1")
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND "${PREFIX}/${CMAKE_INSTALL_BINDIR}/raytrace" --version
                RESULT_VARIABLE status OUTPUT_VARIABLE printed)
if(NOT status EQUAL 0 OR NOT printed STREQUAL "raytrace ${VERSION}\n")
  message(FATAL_ERROR "the installed program printed '${printed}' (status ${status})")
endif()
file(REMOVE_RECURSE "${PREFIX}")
