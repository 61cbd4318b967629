/*
 * Maps each lookup status to the fixed words used in audit records and in the benches' error
 * messages.
 */
#include "core/caller.hpp"

namespace tallowen {

std::string_view lookup_status_name(LookupStatus status) {
  switch (status) {
    case LookupStatus::Resolved:
      return "resolved";
    case LookupStatus::CallerExited:
      return "caller exited";
    case LookupStatus::NoSuchConnection:
      return "no such connection";
    case LookupStatus::Denied:
      return "denied";
    case LookupStatus::Ambiguous:
      return "ambiguous";
    case LookupStatus::Unavailable:
      // Falls to the last return, which also answers for values outside the enumeration.
      break;
  }
  return "unavailable";
}

}  // namespace tallowen
