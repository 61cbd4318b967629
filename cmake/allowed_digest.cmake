# generated/allowed_digest.hpp holds ALLOWED_EXE_SHA256: the cache value when given, else the
# digest of the demo child just built.
set(TALLOWEN_DIGEST_HEADER "${CMAKE_BINARY_DIR}/generated/allowed_digest.hpp")
if(ALLOWED_EXE_SHA256)
  add_custom_command(OUTPUT "${TALLOWEN_DIGEST_HEADER}"
    COMMAND "${CMAKE_COMMAND}" -DDIGEST=${ALLOWED_EXE_SHA256} -DOUT=${TALLOWEN_DIGEST_HEADER}
            -P "${CMAKE_SOURCE_DIR}/cmake/write_digest_header.cmake"
    DEPENDS "${CMAKE_SOURCE_DIR}/cmake/write_digest_header.cmake" VERBATIM)
else()
  add_custom_command(OUTPUT "${TALLOWEN_DIGEST_HEADER}"
    COMMAND "${CMAKE_COMMAND}" -DEXE=$<TARGET_FILE:tallowen_demo_child> -DOUT=${TALLOWEN_DIGEST_HEADER}
            -P "${CMAKE_SOURCE_DIR}/cmake/write_digest_header.cmake"
    DEPENDS tallowen_demo_child "${CMAKE_SOURCE_DIR}/cmake/write_digest_header.cmake" VERBATIM)
endif()
add_custom_target(tallowen_allowed_digest_header DEPENDS "${TALLOWEN_DIGEST_HEADER}")
add_library(tallowen_allowed_digest INTERFACE)
add_dependencies(tallowen_allowed_digest tallowen_allowed_digest_header)
target_include_directories(tallowen_allowed_digest INTERFACE "${CMAKE_BINARY_DIR}/generated")
