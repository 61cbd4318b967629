# The project's version for the code (generated/version.hpp, target tallowen_version) and, on
# Windows, as a VERSIONINFO resource in each executable (tallowen_version_resource).
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.hpp.in" "${CMAKE_BINARY_DIR}/generated/version.hpp" @ONLY)
add_library(tallowen_version INTERFACE)
target_include_directories(tallowen_version INTERFACE "${CMAKE_BINARY_DIR}/generated")

# tallowen_version_resource(<target> <description>): the version, product name and description
# compiled into the target's executable; nothing on other systems.
function(tallowen_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(VERSION_DESCRIPTION "${description}")
  set(VERSION_INTERNAL_NAME "${target}")
  set(VERSION_FILE_NAME "${target}${CMAKE_EXECUTABLE_SUFFIX}")
  set(_rc "${CMAKE_BINARY_DIR}/generated/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
endfunction()
