# generated/allowed_digest.hpp holds ALLOWED_EXE_SHA256: the given digest, written when the
# project is configured, else the digest of the demo child, written when the child is built.
set(TALLOWEN_DIGEST_HEADER "${CMAKE_BINARY_DIR}/generated/allowed_digest.hpp")
set(_write_header "${CMAKE_SOURCE_DIR}/cmake/write_digest_header.cmake")
if(NOT ALLOWED_EXE_SHA256 STREQUAL "")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DDIGEST=${ALLOWED_EXE_SHA256} -DOUT=${TALLOWEN_DIGEST_HEADER}
            -P "${_write_header}"
    COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_write_header}")
  add_custom_target(tallowen_allowed_digest_header)
else()
  # A header written from a digest given to an earlier configure is newer than the demo child, so
  # the build would keep it: remove it, and the build writes the demo child's.
  if(EXISTS "${TALLOWEN_DIGEST_HEADER}")
    file(STRINGS "${TALLOWEN_DIGEST_HEADER}" _origin LIMIT_COUNT 1)
    if(NOT _origin MATCHES "from the demo child")
      file(REMOVE "${TALLOWEN_DIGEST_HEADER}")
    endif()
  endif()
  add_custom_command(OUTPUT "${TALLOWEN_DIGEST_HEADER}"
    COMMAND "${CMAKE_COMMAND}" -DEXE=$<TARGET_FILE:tallowen_demo_child> -DOUT=${TALLOWEN_DIGEST_HEADER}
            -P "${_write_header}"
    DEPENDS tallowen_demo_child "${_write_header}" VERBATIM)
  add_custom_target(tallowen_allowed_digest_header DEPENDS "${TALLOWEN_DIGEST_HEADER}")
endif()
add_library(tallowen_allowed_digest INTERFACE)
add_dependencies(tallowen_allowed_digest tallowen_allowed_digest_header)
target_include_directories(tallowen_allowed_digest INTERFACE "${CMAKE_BINARY_DIR}/generated")
