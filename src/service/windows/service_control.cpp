/*
 * Decides how a service error is printed and what a control code gets, from the arguments alone;
 * the host acts on the results.
 */
#include "service/windows/service_control.hpp"

#include <string_view>

#include "core/quoted_text.hpp"

namespace tallowen::service {

namespace {

// The codes the dispatcher reports are all uncategorised; a few common ones have kinds of their
// own.
std::string_view kind_name(std::uint32_t code) {
  switch (code) {
    case 2:
    case 3:
      return "NotFound";
    case 5:
      return "PermissionDenied";
    case 8:
    case 14:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string printed_form(const ServiceError& error) {
  if (error.kind == ServiceError::Kind::ArgumentHasNulByte) {
    return "ArgumentHasNulByte(" + quoted_debug(error.name) + ")";
  }
  // Code 5 with the message "Access is denied." prints as Winapi(Os { code: 5, kind:
  // PermissionDenied, message: "Access is denied." }).
  std::string out = "Winapi(Os { code: ";
  out += std::to_string(error.code);
  out += ", kind: ";
  out += kind_name(error.code);
  out += ", message: ";
  out += quoted_debug(error.message);
  out += " })";
  return out;
}

ControlDecision decide_control(DWORD control_code) {
  switch (control_code) {
    // control_handler tests stop first, so the result beside a true is not what it returns from
    // here.
    case SERVICE_CONTROL_STOP:
      return {true, NO_ERROR};
    case SERVICE_CONTROL_INTERROGATE:
      return {false, NO_ERROR};
    default:
      return {false, ERROR_CALL_NOT_IMPLEMENTED};
  }
}

}  // namespace tallowen::service
