# cmake -DSOURCE=<project> -DSCRATCH=<dir> -DGENERATOR=<generator> -P allowed_digest_test.cmake
# Configures the project in scratch build directories: a release build without a digest and
# malformed digests are refused with their message; an upper-case digest is taken in lower case;
# a digest given to one configure and taken away by the next leaves nothing behind in that build
# directory (the demo child's digest comes back; a release build is refused).

# configure(<name> <expect: pass|fail> <output variable> <cache arguments...>)
function(configure name expect out)
  file(REMOVE_RECURSE "${SCRATCH}/${name}")
  reconfigure(${name} ${name} ${expect} output ${ARGN})
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# reconfigure(<build directory name> <step name> <expect> <output variable> <cache arguments...>)
# Configures again over what an earlier configure left in that build directory.
function(reconfigure dir_name name expect out)
  set(dir "${SCRATCH}/${dir_name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${dir}" -G "${GENERATOR}" -DBUILD_TESTING=OFF
            ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect STREQUAL "fail" AND result EQUAL 0)
    message(FATAL_ERROR "${name}: configured, but should have been refused:\n${output}")
  elseif(expect STREQUAL "pass" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: refused:\n${output}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " output "${output}")  # CMake wraps its messages
  set(${out} "${output}" PARENT_SCOPE)
  message(STATUS "ok: ${name}")
endfunction()

function(expect_in name needle haystack)
  string(FIND "${haystack}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: '${needle}' not in:\n${haystack}")
  endif()
endfunction()

set(lower "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
string(TOUPPER "${lower}" upper)

configure(release-without-digest fail output -DTALLOWEN_RELEASE=ON -DALLOWED_EXE_SHA256=)
expect_in(release-without-digest "TALLOWEN_RELEASE needs ALLOWED_EXE_SHA256" "${output}")

string(SUBSTRING "${lower}" 1 63 short)
configure(digest-too-short fail output -DALLOWED_EXE_SHA256=${short})
expect_in(digest-too-short "ALLOWED_EXE_SHA256 must be exactly 64 hexadecimal characters" "${output}")
string(REPLACE "0" "g" not_hex "${lower}")
configure(digest-not-hex fail output -DALLOWED_EXE_SHA256=${not_hex})
expect_in(digest-not-hex "ALLOWED_EXE_SHA256 must be exactly 64 hexadecimal characters" "${output}")

configure(release-upper-case pass output -DTALLOWEN_RELEASE=ON -DALLOWED_EXE_SHA256=${upper})
file(READ "${SCRATCH}/release-upper-case/generated/allowed_digest.hpp" header)
expect_in(release-upper-case "ALLOWED_EXE_SHA256[] = \"${lower}\";" "${header}")

# build_digest_header(<build directory name>) builds the header (and the demo child it may need).
function(build_digest_header dir_name)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" --build "${SCRATCH}/${dir_name}" --target tallowen_allowed_digest_header
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${dir_name}: building the digest header failed:\n${output}")
  endif()
endfunction()

# The demo child's digest, then a given one, then none again in the same build directory: the
# header given at configure time is newer than the demo child and must not outlive its digest.
configure(reconfigured pass output)
build_digest_header(reconfigured)
file(GLOB demo_child "${SCRATCH}/reconfigured/src/demo_child/tallowen_demo_child*")
file(SHA256 "${demo_child}" demo_digest)
set(header_file "${SCRATCH}/reconfigured/generated/allowed_digest.hpp")
file(READ "${header_file}" header)
expect_in(reconfigured "ALLOWED_EXE_SHA256[] = \"${demo_digest}\";" "${header}")
reconfigure(reconfigured reconfigured-given pass output -DALLOWED_EXE_SHA256=${lower})
build_digest_header(reconfigured)
file(READ "${header_file}" header)
expect_in(reconfigured-given "ALLOWED_EXE_SHA256[] = \"${lower}\";" "${header}")
reconfigure(reconfigured reconfigured-taken-away pass output -DALLOWED_EXE_SHA256=)
build_digest_header(reconfigured)
file(READ "${header_file}" header)
expect_in(reconfigured-taken-away "ALLOWED_EXE_SHA256[] = \"${demo_digest}\";" "${header}")

# A release build directory that had a digest is refused once the digest is taken away.
configure(release-reconfigured pass output -DTALLOWEN_RELEASE=ON -DALLOWED_EXE_SHA256=${lower})
reconfigure(release-reconfigured release-taken-away fail output -DALLOWED_EXE_SHA256=)
expect_in(release-taken-away "TALLOWEN_RELEASE needs ALLOWED_EXE_SHA256" "${output}")

file(REMOVE_RECURSE "${SCRATCH}")
