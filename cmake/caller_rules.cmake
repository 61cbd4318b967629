# The callers allowed to start and to stop, fixed at build time like the allowed digest: off unless
# given. Each is rules separated by ';', each rule fields separated by ',':
#   sha256=<64 hex>      the caller's image SHA-256
#   user=<uid or SID>    the user it acts as
#   group=<gid, SID or administrators>
# A caller may go on when it matches every field of one rule. A malformed rule fails here.
set(TALLOWEN_START_CALLERS "$ENV{TALLOWEN_START_CALLERS}" CACHE STRING
    "Caller rules for starts (empty: anyone may start)")
set(TALLOWEN_STOP_CALLERS "$ENV{TALLOWEN_STOP_CALLERS}" CACHE STRING
    "Caller rules for stops (empty: anyone may stop)")

# check_caller_rules(<variable name>): fails the configure naming the first fault.
function(check_caller_rules name)
  set(text "${${name}}")
  if(text STREQUAL "")
    return()
  endif()
  # CMake lists are ';'-separated already; an empty element is an empty rule.
  set(number 0)
  foreach(rule IN LISTS text)
    math(EXPR number "${number} + 1")
    string(STRIP "${rule}" rule)
    if(rule STREQUAL "")
      message(FATAL_ERROR "${name}: rule ${number} is empty")
    endif()
    string(REPLACE "," ";" fields "${rule}")
    set(seen "")
    foreach(field IN LISTS fields)
      string(STRIP "${field}" field)
      if(NOT field MATCHES "^([a-z0-9]+) *= *(.*)$")
        message(FATAL_ERROR "${name}: rule ${number}: '${field}' is not name=value")
      endif()
      set(key "${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
      if(key IN_LIST seen)
        message(FATAL_ERROR "${name}: rule ${number}: ${key} given twice")
      endif()
      list(APPEND seen "${key}")
      string(LENGTH "${value}" length)
      if(key STREQUAL "sha256")
        if(NOT value MATCHES "^[0-9a-fA-F]+$" OR NOT length EQUAL 64)
          message(FATAL_ERROR "${name}: rule ${number}: '${value}' is not a valid sha256 "
                              "(64 hexadecimal characters)")
        endif()
      elseif(key STREQUAL "user")
        if(NOT value MATCHES "^([0-9]+|S-1-[0-9]+(-[0-9]+)*)$" OR length GREATER 200)
          message(FATAL_ERROR "${name}: rule ${number}: '${value}' is not a valid user "
                              "(a uid or a SID)")
        endif()
      elseif(key STREQUAL "group")
        if(NOT value MATCHES "^([0-9]+|S-1-[0-9]+(-[0-9]+)*|administrators)$" OR length GREATER 200)
          message(FATAL_ERROR "${name}: rule ${number}: '${value}' is not a valid group "
                              "(a gid, a SID or administrators)")
        endif()
      else()
        message(FATAL_ERROR "${name}: rule ${number}: unknown field '${key}' (sha256, user or group)")
      endif()
    endforeach()
  endforeach()
endfunction()
check_caller_rules(TALLOWEN_START_CALLERS)
check_caller_rules(TALLOWEN_STOP_CALLERS)

# write_caller_rules_header(<header> <start rules> <stop rules>): the rules as the service reads
# them, rewritten only when they change.
function(write_caller_rules_header header start stop)
  set(content "// Generated from the caller rules at configure time. Do not edit.
#pragma once

namespace tallowen {
// Empty: the action is open to every caller.
inline constexpr char START_CALLER_RULES[] = R\"rules(${start})rules\";
inline constexpr char STOP_CALLER_RULES[] = R\"rules(${stop})rules\";
}  // namespace tallowen
")
  set(old "")
  if(EXISTS "${header}")
    file(READ "${header}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${header}" "${content}")
  endif()
endfunction()
write_caller_rules_header("${CMAKE_BINARY_DIR}/generated/caller_rules_built.hpp"
                          "${TALLOWEN_START_CALLERS}" "${TALLOWEN_STOP_CALLERS}")
add_library(tallowen_caller_rules INTERFACE)
target_include_directories(tallowen_caller_rules INTERFACE "${CMAKE_BINARY_DIR}/generated")
