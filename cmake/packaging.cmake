# Debian packages made by CPack from the install components:
#   quelm         the commands quelm and qlm (with the links unqlm and qlmcat) and their manual pages
#   libquelm1     the shared library libquelm.so.1
#   libquelm-dev  headers, the static archive, the libquelm.so link, CMake and pkg-config files
#   python3-quelm the Python package quelm (with QUELM_BUILD_PYTHON)
# scripts/package.sh configures a build for /usr and runs cpack -G DEB.

# Every package carries its copyright and changelog files, as Debian wants.
set(QUELM_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${QUELM_PACKAGE_DOCS})
add_custom_command(OUTPUT ${QUELM_PACKAGE_DOCS}/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${QUELM_PACKAGE_DOCS}/changelog.gz
  DEPENDS packaging/changelog VERBATIM)
add_custom_target(quelm_package_docs ALL DEPENDS ${QUELM_PACKAGE_DOCS}/changelog.gz)
set(QUELM_COMPONENT_PACKAGES tools:quelm library:libquelm1 development:libquelm-dev)
if(QUELM_BUILD_PYTHON)
  list(APPEND QUELM_COMPONENT_PACKAGES python:python3-quelm)
endif()
foreach(component_package ${QUELM_COMPONENT_PACKAGES})
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${QUELM_PACKAGE_DOCS}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quelm developers")
set(CPACK_PACKAGE_CONTACT "Quelm maintainers <maintainers@users.noreply.c-seed-7e8fa8b6.example>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY quelm)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools library development)
if(QUELM_BUILD_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quelm.invalid/")
# The packages' own dependencies (libc, libstdc++, libxxhash) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quelm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# A description's first line is the package's summary; an empty line parts paragraphs.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION [=[lossless compressor for large files
Quelm compresses large files (text, source trees, executables, audio,
images) with a block-sorting coder, a phrase dictionary for text and
filters for executables and raw audio and images. Every restore is
checked against a hash stored with the data.

This package holds the commands: quelm, with its fixed command line, and
qlm, with the command line of the usual compressors (pipes, tar -I, many
files, directories, testing and listing), which restores when called as
unqlm or qlmcat.]=])

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquelm1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION [=[lossless compressor for large files - shared library
The library of Quelm, a lossless compressor for large files, with a C and
a C++ interface: compression and restoration between buffers, files and
file descriptors.]=])
# ldconfig runs through the system's trigger when the library is installed
# or removed; the maintainer scripts, which would call it themselves, do nothing.
file(WRITE ${QUELM_PACKAGE_DOCS}/triggers "activate-noawait ldconfig\n")
foreach(script postinst postrm)
  file(WRITE ${QUELM_PACKAGE_DOCS}/${script} "#!/bin/sh\nset -e\n# ldconfig runs through the trigger.\nexit 0\n")
  file(CHMOD ${QUELM_PACKAGE_DOCS}/${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${QUELM_PACKAGE_DOCS}/triggers ${QUELM_PACKAGE_DOCS}/postinst ${QUELM_PACKAGE_DOCS}/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The library package says which version of it a program needs (shlibs).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Installed programs and libraries carry no debugging symbols.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquelm-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libxxhash-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION [=[lossless compressor for large files - development files
Headers (C: quelm/quelm.h, C++: quelm/quelm.hpp and quelm/stream.hpp),
the static library, and the CMake package and pkg-config files for
programs that use the Quelm library.]=])

# The Python package links the static library: it needs no libquelm1, only
# the Python version that its compiled module was built for.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quelm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(QUELM_BUILD_PYTHON)
  math(EXPR next_minor "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
endif()
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [=[lossless compressor for large files - Python 3 module
The Python module quelm of Quelm, a lossless compressor for large files:
compress() and decompress() for bytes-like objects, open() for compressed
files read and written as file objects, and Compressor and Decompressor
for data in pieces, in the shape of the standard bz2 module.]=])

include(CPack)
