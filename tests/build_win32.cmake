# Builds the Windows program with the cross toolchain, for the Wine tests.
# Run as: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P build_win32.cmake
# Without the toolchain it says it is skipped, unless CI demands the suite.
find_program(cross_compiler i686-w64-mingw32-g++)
if(NOT cross_compiler)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "i686-w64-mingw32-g++ is missing; install g++-mingw-w64-i686")
  endif()
  message("skipped: i686-w64-mingw32-g++ is missing; install g++-mingw-w64-i686")
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-i686.cmake
          -DCMAKE_BUILD_TYPE=Release -DMINICASE_WARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS}
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the Windows build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the Windows program failed")
endif()
