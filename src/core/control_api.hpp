// What the service and its clients (the admin tool among them) agree on: where the control API
// listens, and how a start refused for its digest begins.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallowen {

inline constexpr const char* CONTROL_HOST = "127.0.0.1";
inline constexpr std::uint16_t CONTROL_PORT = 47890;

inline constexpr std::string_view REFUSAL_PREFIX =
    "The SHA256 hash of the program requesting execution is: ";

}  // namespace tallowen
