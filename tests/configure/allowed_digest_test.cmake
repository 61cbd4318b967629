# cmake -DSOURCE=<project> -DSCRATCH=<dir> -DGENERATOR=<generator> -P allowed_digest_test.cmake
# Configures the project in scratch build directories: a release build without a digest and
# malformed digests are refused with their message; an upper-case digest is taken in lower case.

# configure(<name> <expect: pass|fail> <output variable> <cache arguments...>)
function(configure name expect out)
  set(dir "${SCRATCH}/${name}")
  file(REMOVE_RECURSE "${dir}")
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

file(REMOVE_RECURSE "${SCRATCH}")
