// Service-host decisions that do not depend on the OS: the printed form of a service error and
// what each service control code gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/quoted_text.hpp"

namespace tallowen {

struct ServiceError {
  enum class Kind { ArgumentHasNulByte, Winapi };
  Kind kind;
  std::string name;     // ArgumentHasNulByte: which text held the NUL
  std::uint32_t code;   // Winapi: the error code
  std::string message;  // Winapi: the system's text for the code, trailing white space removed
};

// ArgumentHasNulByte("service name") or Winapi(Os { code: N, kind: K, message: "..." }).
std::string printed_form(const ServiceError& error);

inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t NO_ERROR_CODE = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED_CODE = 120;

struct ControlDecision {
  bool stop;             // end the service (report stopped, exit 0)
  std::uint32_t result;  // what the handler returns otherwise
};

// Only Stop and Interrogate are answered; every other code is not implemented.
ControlDecision decide_control(std::uint32_t control_code);

}  // namespace tallowen
