# Installs the build into a fresh prefix, checks what it holds, then builds
# and runs the consumer programs against it: C++ with the shared library and
# the static archive, C with the shared library.
#   -DBUILD_DIR=  the project's build tree     -DWORK_DIR=  scratch directory
#   -DSOURCE_DIR= tests/install
#   -DCXX= -DCC=  the C++ and C compilers
#   -DFLAGS=      the C++ compiler and linker flags of the build (e.g. sanitizers)
#   -DC_FLAGS= -DC_LINK_FLAGS=  the C compiler's flags and linker flags
#   -DBINDIR= -DLIBDIR= -DINCLUDEDIR= -DMANDIR=  the build's installation directories
#   -DREADME=     the README, whose C++ and C examples are built and run too
#   -DPYTHON= -DPYTHON_DIR=  with the Python module: the interpreter, and where
#                 under the prefix the package goes (imported from there)
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
endfunction()

# Whether `program` loads the shared library when it runs.
function(check_links_shared program expected)
  execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -d ${program} failed")
  endif()
  string(FIND "${dynamic}" "[libquelm.so.1]" at)
  if(expected AND at EQUAL -1)
    message(FATAL_ERROR "${program} does not load libquelm.so.1:\n${dynamic}")
  elseif(NOT expected AND NOT at EQUAL -1)
    message(FATAL_ERROR "${program} loads libquelm.so.1 but should hold the static library")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file
    ${BINDIR}/quelm
    ${BINDIR}/qlm
    ${INCLUDEDIR}/quelm/quelm.hpp
    ${LIBDIR}/libquelm.a
    ${LIBDIR}/libquelm.so.1.6.0
    ${LIBDIR}/libquelm.so.1
    ${LIBDIR}/libquelm.so
    ${LIBDIR}/cmake/quelm/quelmConfig.cmake
    ${LIBDIR}/cmake/quelm/quelmConfigVersion.cmake
    ${LIBDIR}/pkgconfig/quelm.pc
    ${MANDIR}/man1/quelm.1
    ${MANDIR}/man1/qlm.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# unqlm and qlmcat, and their manual pages, are relative links to qlm's.
foreach(link ${BINDIR}/unqlm:qlm ${BINDIR}/qlmcat:qlm ${MANDIR}/man1/unqlm.1:qlm.1 ${MANDIR}/man1/qlmcat.1:qlm.1)
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${prefix}/${name})
    message(FATAL_ERROR "${name} is not a link")
  endif()
  file(READ_SYMLINK ${prefix}/${name} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${name} leads to ${points_to}, not ${target}")
  endif()
endforeach()
# The installed commands by those names restore what qlm compressed.
file(MAKE_DIRECTORY ${WORK_DIR}/names)
file(WRITE ${WORK_DIR}/names/notes "unqlm and qlmcat restore\n")
run(${prefix}/${BINDIR}/qlm -1 ${WORK_DIR}/names/notes)
file(RENAME ${WORK_DIR}/names/notes ${WORK_DIR}/names/original)
run(${prefix}/${BINDIR}/unqlm ${WORK_DIR}/names/notes.qlm)
execute_process(COMMAND ${prefix}/${BINDIR}/qlmcat ${WORK_DIR}/names/notes.qlm OUTPUT_VARIABLE catted
  RESULT_VARIABLE status)
file(READ ${WORK_DIR}/names/notes restored)
file(READ ${WORK_DIR}/names/original original)
if(NOT status EQUAL 0 OR NOT restored STREQUAL original OR NOT catted STREQUAL original)
  message(FATAL_ERROR "unqlm or qlmcat did not restore (qlmcat status ${status})")
endif()

# The names a program links with and loads lead to the versioned file.
foreach(link libquelm.so libquelm.so.1)
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${link} is not a link")
  endif()
endforeach()
# Only the public headers: the internal ones stay in the source tree.
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
list(SORT headers)
if(NOT headers STREQUAL "quelm/export.h;quelm/failure.hpp;quelm/quelm.h;quelm/quelm.hpp;quelm/stream.hpp")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
# The plain link line is the shared library's; the static one adds what the archive needs.
execute_process(COMMAND pkg-config --libs quelm OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND pkg-config --static --libs quelm OUTPUT_VARIABLE static_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT libs MATCHES "-lquelm$" OR libs MATCHES "xxhash|pthread")
  message(FATAL_ERROR "pkg-config --libs quelm: ${libs}")
endif()
if(NOT static_libs MATCHES "-lquelm" OR NOT static_libs MATCHES "-pthread" OR NOT static_libs MATCHES "-lxxhash")
  message(FATAL_ERROR "pkg-config --static --libs quelm: ${static_libs}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(program consumer_cmake_shared consumer_pkgconfig_shared consumer_cmake_static consumer_pkgconfig_static)
  string(REGEX MATCH "shared$" shared ${program})
  check_links_shared(${WORK_DIR}/consumer/${program} "${shared}")
  run(${WORK_DIR}/consumer/${program})
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/c_consumer -B ${WORK_DIR}/c_consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${C_LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/c_consumer)
foreach(program c_consumer_cmake c_consumer_pkgconfig)
  check_links_shared(${WORK_DIR}/c_consumer/${program} TRUE)
  run(${WORK_DIR}/c_consumer/${program} ${WORK_DIR})
endforeach()
# The README's examples, as a reader would copy them: the C++ one compresses
# the file it is given, the C one round-trips a buffer and compresses notes.txt.
file(READ ${README} readme)
function(readme_example heading fence out)
  string(FIND "${readme}" "\n${heading}\n" section)
  if(section EQUAL -1)
    message(FATAL_ERROR "README has no section '${heading}'")
  endif()
  string(SUBSTRING "${readme}" ${section} -1 rest)
  string(FIND "${rest}" "\n```${fence}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README section '${heading}' has no ${fence} example")
  endif()
  string(LENGTH "\n```${fence}\n" fence_length)
  math(EXPR start "${start} + ${fence_length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  string(SUBSTRING "${rest}" 0 ${end} code)
  file(WRITE ${out} "${code}\n")
endfunction()
set(examples ${WORK_DIR}/readme)
file(MAKE_DIRECTORY ${examples})
readme_example("## Embedding the library" cpp ${examples}/example.cpp)
readme_example("## Using the library from C" c ${examples}/example.c)
separate_arguments(cxx_flags UNIX_COMMAND "${FLAGS}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(c_link_flags UNIX_COMMAND "${C_LINK_FLAGS}")
set(use_library -I${prefix}/${INCLUDEDIR} -L${prefix}/${LIBDIR} -lquelm -Wl,-rpath,${prefix}/${LIBDIR})
run(${CXX} -std=c++20 ${cxx_flags} ${examples}/example.cpp ${use_library} -o ${examples}/example_cpp)
run(${CC} -std=c99 ${c_flags} -c ${examples}/example.c -I${prefix}/${INCLUDEDIR} -o ${examples}/example.o)
run(${CC} ${c_link_flags} ${examples}/example.o ${use_library} -o ${examples}/example_c)
file(WRITE ${examples}/notes.txt "notes, notes and more notes\n")
execute_process(COMMAND ${examples}/example_cpp notes.txt notes-cpp.qlm WORKING_DIRECTORY ${examples}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT EXISTS ${examples}/notes-cpp.qlm)
  message(FATAL_ERROR "the README's C++ example failed (${status}):\n${out}")
endif()
execute_process(COMMAND ${examples}/example_c WORKING_DIRECTORY ${examples}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "restored [0-9]+ bytes, verified" OR NOT EXISTS ${examples}/notes.qlm)
  message(FATAL_ERROR "the README's C example failed (${status}):\n${out}")
endif()
run(${prefix}/${BINDIR}/quelm d ${examples}/notes.qlm ${examples}/notes.back)
run(${CMAKE_COMMAND} -E compare_files ${examples}/notes.txt ${examples}/notes.back)

# The Python package, imported from where it was installed.
if(PYTHON)
  foreach(file __init__.py __init__.pyi py.typed)
    if(NOT EXISTS ${prefix}/${PYTHON_DIR}/quelm/${file})
      message(FATAL_ERROR "${PYTHON_DIR}/quelm/${file} was not installed")
    endif()
  endforeach()
  run(${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHON_DIR} PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -c
    "import quelm, sys; assert quelm.__file__.startswith(sys.argv[1]), quelm.__file__; \
assert quelm.decompress(quelm.compress(b'x' * 1000)) == b'x' * 1000" ${prefix})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
