// The kernel's row for the client end of a loopback TCP connection: its socket inode and the uid
// that created it, through sock_diag, or /proc/self/net/tcp where a unit forbids AF_NETLINK.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/caller.hpp"

namespace tallowen::platform::posix {

struct ClientSocket {
  enum class Found { Row, NoRow, Failed };
  Found found = Found::Failed;
  // 0 when no file holds the socket any more (its last descriptor was closed).
  std::uint64_t inode = 0;
  // The uid the socket was created under; none for a TIME_WAIT row, which names nobody.
  std::optional<std::uint32_t> uid;
  unsigned state = 0;  // the TCP state of a Row (TCP_ESTABLISHED, ...)
  int error = 0;       // errno when Failed
};

// One exact SOCK_DIAG_BY_FAMILY request for the socket whose own end is ends.peer and whose remote
// end is ends.local (never a dump). A row for any other socket the kernel falls back to (a
// listener on the peer's port) is no row. Waits for the reply at most until deadline.
ClientSocket client_socket_by_sock_diag(const ConnectionEnds& ends,
                                        std::chrono::steady_clock::time_point deadline) noexcept;

// The same row read from the table at table_path (/proc/self/net/tcp: the service's own network
// namespace). Failed, with ETIMEDOUT, once deadline passes while it is read.
ClientSocket client_socket_by_proc_net(const ConnectionEnds& ends,
                                       std::chrono::steady_clock::time_point deadline,
                                       const char* table_path = "/proc/self/net/tcp") noexcept;

}  // namespace tallowen::platform::posix
