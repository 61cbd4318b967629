// The Windows host's decisions: the printed form of a service error and what each service control
// code gets.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tallowen::service {

struct ServiceError {
  enum class Kind { ArgumentHasNulByte, Winapi };
  Kind kind;
  std::string name;     // ArgumentHasNulByte: which text held the NUL
  std::uint32_t code;   // Winapi: the error code
  std::string message;  // Winapi: the system's text for the code, trailing white space removed
};

// ArgumentHasNulByte("service name") or Winapi(Os { code: N, kind: K, message: "..." }).
std::string printed_form(const ServiceError& error);

struct ControlDecision {
  bool stop;     // end the service (report stopped, exit 0)
  DWORD result;  // what the handler returns otherwise
};

// Only Stop and Interrogate are answered; every other code is not implemented.
ControlDecision decide_control(DWORD control_code);

}  // namespace tallowen::service
