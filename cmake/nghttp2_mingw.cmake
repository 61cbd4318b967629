# nghttp2 for the MinGW-w64 cross build, built once per build tree from Debian's own source package
# (upstream source with Debian's patches, security fixes included, applied by dpkg-source). Needs a
# deb-src entry for the archive that provides the installed nghttp2. Defines tallowen_nghttp2.
set(_ng_root "${CMAKE_BINARY_DIR}/_deps/nghttp2-mingw")
set(_ng_prefix "${_ng_root}/install")
set(_ng_stamp "${_ng_prefix}/recipe-and-debian-version.txt")
set(_ng_library "${_ng_prefix}/lib/libnghttp2.a")

if(DEFINED CMAKE_TOOLCHAIN_FILE AND NOT CMAKE_TOOLCHAIN_FILE STREQUAL "")
  get_filename_component(_ng_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
else()
  set(_ng_toolchain "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake")
endif()

set(_ng_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_LIBDIR=lib
  -DENABLE_LIB_ONLY=ON
  -DENABLE_STATIC_LIB=ON
  -DENABLE_SHARED_LIB=OFF
  -DENABLE_DOC=OFF
  -DBUILD_TESTING=OFF
  # MinGW's threads library also offers clock_gettime; with both it and GetTickCount64 found,
  # this release's nghttp2_time.c calls a helper it never defines. Windows' own monotonic clock
  # is the one meant for this platform.
  -DHAVE_CLOCK_GETTIME=OFF)

# The cache is reused only when it was built by this recipe with this toolchain.
file(READ "${_ng_toolchain}" _ng_toolchain_text)
string(SHA256 _ng_recipe "${_ng_options}\n${_ng_toolchain_text}")
set(_ng_cached FALSE)
if(EXISTS "${_ng_stamp}" AND EXISTS "${_ng_library}"
   AND EXISTS "${_ng_prefix}/include/nghttp2/nghttp2.h")
  file(STRINGS "${_ng_stamp}" _ng_stamp_lines LIMIT_COUNT 2)
  list(LENGTH _ng_stamp_lines _ng_stamp_count)
  if(_ng_stamp_count EQUAL 2)
    list(GET _ng_stamp_lines 0 _ng_stamp_recipe)
    list(GET _ng_stamp_lines 1 _ng_version)
    if(_ng_stamp_recipe STREQUAL _ng_recipe)
      set(_ng_cached TRUE)
    endif()
  endif()
endif()

function(_ng_run step)
  cmake_parse_arguments(R "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND}
    WORKING_DIRECTORY "${R_WORKING_DIRECTORY}"
    RESULT_VARIABLE _result
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _err)
  file(WRITE "${_ng_root}/${step}.log" "${_out}\n${_err}")
  if(NOT _result STREQUAL "0")
    message(FATAL_ERROR "nghttp2 for MinGW: ${step} failed (${_result}).\n"
      "Command: ${R_COMMAND}\n${_out}\n${_err}\n${_ng_hint}")
  endif()
endfunction()

# Reads a quilt patch list: one patch name per line, blank lines and comments skipped.
function(_ng_read_patch_list file out_var)
  set(_names "")
  if(EXISTS "${file}")
    file(STRINGS "${file}" _lines)
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "#.*$" "" _line "${_line}")
      string(STRIP "${_line}" _line)
      if(NOT _line STREQUAL "")
        # A series line may carry options (e.g. -p1) after the name.
        string(REGEX REPLACE "[ \t].*$" "" _line "${_line}")
        list(APPEND _names "${_line}")
      endif()
    endforeach()
  endif()
  set(${out_var} "${_names}" PARENT_SCOPE)
endfunction()

if(NOT _ng_cached)
  message(STATUS "nghttp2 for MinGW: building from Debian's source package (apt-get source nghttp2)")
  find_program(_ng_apt_get apt-get)
  if(NOT _ng_apt_get)
    message(FATAL_ERROR "nghttp2 for MinGW: apt-get not found; the cross build takes nghttp2 from "
      "Debian's source package and needs a Debian system with apt")
  endif()
  find_program(_ng_dpkg_source dpkg-source)
  if(NOT _ng_dpkg_source)
    message(FATAL_ERROR "nghttp2 for MinGW: dpkg-source not found; install the dpkg-dev package "
      "so that apt-get source can unpack and patch the source")
  endif()

  file(REMOVE_RECURSE "${_ng_root}")
  file(MAKE_DIRECTORY "${_ng_root}/source")

  string(CONCAT _ng_hint "apt-get source needs a deb-src entry for the Debian archive (for example "
    "/etc/apt/sources.list.d/debian-src.sources with 'Types: deb-src') and an apt-get update.")
  _ng_run(apt-get-source
    COMMAND "${_ng_apt_get}" source nghttp2
    WORKING_DIRECTORY "${_ng_root}/source")
  unset(_ng_hint)

  file(GLOB _ng_candidates LIST_DIRECTORIES true "${_ng_root}/source/nghttp2-*")
  set(_ng_source_dirs "")
  foreach(_candidate IN LISTS _ng_candidates)
    if(IS_DIRECTORY "${_candidate}")
      list(APPEND _ng_source_dirs "${_candidate}")
    endif()
  endforeach()
  list(LENGTH _ng_source_dirs _ng_count)
  if(NOT _ng_count EQUAL 1)
    message(FATAL_ERROR "nghttp2 for MinGW: expected one unpacked source directory in "
      "${_ng_root}/source after apt-get source, found ${_ng_count}: ${_ng_source_dirs}")
  endif()
  set(_ng_source "${_ng_source_dirs}")

  # Debian's patches must be in the tree we build: every patch of debian/patches/series applied,
  # in order, as dpkg-source records in .pc/applied-patches.
  if(NOT EXISTS "${_ng_source}/debian/changelog")
    message(FATAL_ERROR "nghttp2 for MinGW: ${_ng_source} is not a Debian source tree "
      "(no debian/changelog)")
  endif()
  _ng_read_patch_list("${_ng_source}/debian/patches/series" _ng_series)
  _ng_read_patch_list("${_ng_source}/.pc/applied-patches" _ng_applied)
  if(NOT _ng_series STREQUAL _ng_applied)
    message(FATAL_ERROR "nghttp2 for MinGW: Debian's patches are not all applied in ${_ng_source}.\n"
      "debian/patches/series: ${_ng_series}\n.pc/applied-patches: ${_ng_applied}")
  endif()
  list(LENGTH _ng_applied _ng_patch_count)

  file(STRINGS "${_ng_source}/debian/changelog" _ng_first_line LIMIT_COUNT 1)
  string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\).*$" "\\1" _ng_version "${_ng_first_line}")

  # pkg-config may only see the MinGW sysroot, never the host's libraries.
  list(GET CMAKE_FIND_ROOT_PATH 0 _ng_sysroot)
  set(_ng_env "${CMAKE_COMMAND}" -E env
    "PKG_CONFIG_LIBDIR=${_ng_sysroot}/lib/pkgconfig" "PKG_CONFIG_PATH=")
  set(_ng_generator_args -G "${CMAKE_GENERATOR}")
  if(CMAKE_MAKE_PROGRAM)
    list(APPEND _ng_generator_args "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
  endif()
  _ng_run(configure
    COMMAND ${_ng_env} "${CMAKE_COMMAND}" -S "${_ng_source}" -B "${_ng_root}/build"
      ${_ng_generator_args}
      "-DCMAKE_TOOLCHAIN_FILE=${_ng_toolchain}"
      "-DCMAKE_INSTALL_PREFIX=${_ng_prefix}"
      ${_ng_options}
    WORKING_DIRECTORY "${_ng_root}")
  _ng_run(build
    COMMAND "${CMAKE_COMMAND}" --build "${_ng_root}/build" --config Release
    WORKING_DIRECTORY "${_ng_root}")
  _ng_run(install
    COMMAND "${CMAKE_COMMAND}" --install "${_ng_root}/build" --config Release
    WORKING_DIRECTORY "${_ng_root}")
  if(NOT EXISTS "${_ng_library}" OR NOT EXISTS "${_ng_prefix}/include/nghttp2/nghttp2.h")
    message(FATAL_ERROR "nghttp2 for MinGW: the install step did not produce ${_ng_library} "
      "and ${_ng_prefix}/include/nghttp2/nghttp2.h")
  endif()
  # Written last: its presence marks a complete cache.
  file(WRITE "${_ng_stamp}" "${_ng_recipe}\n${_ng_version}\n")
  message(STATUS "nghttp2 for MinGW: built Debian source ${_ng_version} "
    "with ${_ng_patch_count} Debian patches applied")
else()
  message(STATUS "nghttp2 for MinGW: using cached build of Debian source ${_ng_version}")
endif()

add_library(tallowen_nghttp2 INTERFACE)
target_include_directories(tallowen_nghttp2 SYSTEM INTERFACE "${_ng_prefix}/include")
target_compile_definitions(tallowen_nghttp2 INTERFACE NGHTTP2_STATICLIB)
target_link_libraries(tallowen_nghttp2 INTERFACE "${_ng_library}" ws2_32)
