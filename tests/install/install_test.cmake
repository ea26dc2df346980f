# Installs the build into a fresh prefix, checks what it holds, then builds
# and runs the consumer program against it.
#   -DBUILD_DIR=  the project's build tree     -DWORK_DIR=  scratch directory
#   -DSOURCE_DIR= tests/install                -DCXX=       the compiler
#   -DFLAGS=      compiler and linker flags of the build (e.g. sanitizers)
#   -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DMANDIR=  the build's installation directories
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file
    ${BINDIR}/quelm
    ${BINDIR}/qlm
    ${INCLUDEDIR}/quelm/quelm.hpp
    ${LIBDIR}/libquelm_core.a
    ${LIBDIR}/cmake/quelm/quelmConfig.cmake
    ${LIBDIR}/cmake/quelm/quelmConfigVersion.cmake
    ${LIBDIR}/pkgconfig/quelm.pc
    ${MANDIR}/man1/quelm.1
    ${MANDIR}/man1/qlm.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Only the public headers: the internal ones stay in the source tree.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
if(NOT headers STREQUAL "quelm/failure.hpp;quelm/quelm.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer_cmake)
run(${WORK_DIR}/consumer/consumer_pkgconfig)
file(REMOVE_RECURSE ${WORK_DIR})
