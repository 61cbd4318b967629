// Both ends of a control connection, as the service sees them: what the engines pass on with each
// request, and what a caller lookup starts from.
#pragma once

#include <array>
#include <cstdint>

namespace tallowen {

// An IPv4 TCP endpoint (the listener is on 127.0.0.1 only).
struct Endpoint {
  std::array<unsigned char, 4> address{};  // in network order: {127, 0, 0, 1}
  std::uint16_t port = 0;                  // in host order
  bool operator==(const Endpoint&) const = default;
};

// Both ends of an accepted connection, as the service sees them.
struct ConnectionEnds {
  Endpoint peer;   // the client's address and port
  Endpoint local;  // the service's own (127.0.0.1:47890)
  bool operator==(const ConnectionEnds&) const = default;
};

}  // namespace tallowen
