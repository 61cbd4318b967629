// The client socket's row: sock_diag first (one exact request, about 50 µs, no privilege), the
// text table of /proc as the fallback.
#include "platform/posix/socket_owner_linux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/posix/unique_fd.hpp"

namespace tallowen::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

// The states a client end can be in once the service has accepted it, with TIME_WAIT (closed,
// nobody holds it). Not LISTEN, SYN_RECV or NEW_SYN_RECV: those are never a connecting client.
constexpr bool client_state(unsigned state) noexcept {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_TIME_WAIT:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t CLIENT_STATES =
    (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
    (1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

std::uint32_t address_word(const Endpoint& end) noexcept {
  std::uint32_t word;
  std::memcpy(&word, end.address.data(), sizeof word);
  return word;
}

ClientSocket failed(int error) noexcept { return {ClientSocket::Found::Failed, 0, {}, 0, error}; }

ClientSocket row(unsigned state, std::uint64_t inode, std::uint32_t uid) noexcept {
  ClientSocket found{ClientSocket::Found::Row, inode, {}, state, 0};
  if (state != TCP_TIME_WAIT) found.uid = uid;
  return found;
}

int milliseconds_left(Clock::time_point deadline) noexcept {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 60'000 ? 60'000 : static_cast<int>(left);
}

// A hex field of the table, whole: false on anything else.
template <typename Number>
bool parse_hex(std::string_view text, Number& value) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

template <typename Number>
bool parse_decimal(std::string_view text, Number& value) noexcept {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:BB52": the address as the kernel prints its network-order word, the port in host order.
bool parse_end(std::string_view text, std::uint32_t& word, std::uint16_t& port) noexcept {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && parse_hex(text.substr(0, colon), word) &&
         parse_hex(text.substr(colon + 1), port);
}

enum class LineMatch { Other, Match, Malformed };

// One line of the table: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
LineMatch match_line(std::string_view line, std::uint32_t local_word, std::uint16_t local_port,
                     std::uint32_t remote_word, std::uint16_t remote_port,
                     ClientSocket& found) noexcept {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < fields.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count == 0 || fields[0] == "sl") return LineMatch::Other;  // the heading
  if (count < fields.size()) return LineMatch::Malformed;
  std::uint32_t word = 0;
  std::uint16_t port = 0;
  if (!parse_end(fields[1], word, port)) return LineMatch::Malformed;
  if (word != local_word || port != local_port) return LineMatch::Other;
  if (!parse_end(fields[2], word, port)) return LineMatch::Malformed;
  if (word != remote_word || port != remote_port) return LineMatch::Other;
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  if (!parse_hex(fields[3], state) || !parse_decimal(fields[7], uid) ||
      !parse_decimal(fields[9], inode)) {
    return LineMatch::Malformed;
  }
  if (!client_state(state)) return LineMatch::Other;
  found = row(state, inode, uid);
  return LineMatch::Match;
}

}  // namespace

ClientSocket client_socket_by_sock_diag(const ConnectionEnds& ends,
                                        Clock::time_point deadline) noexcept {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return failed(errno);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: one exact socket or none
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = CLIENT_STATES;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(ends.peer.port);
  id.idiag_dport = htons(ends.local.port);
  std::memcpy(&id.idiag_src[0], ends.peer.address.data(), 4);
  std::memcpy(&id.idiag_dst[0], ends.local.address.data(), 4);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return failed(errno);

  // The kernel answers within the send; the wait only guards against a kernel that does not.
  pollfd ready{diag.get(), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&ready, 1, milliseconds_left(deadline));
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return failed(errno);
  if (polled == 0) return failed(ETIMEDOUT);

  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t received;
  do {
    received = ::recv(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return failed(errno);

  int left = static_cast<int>(received);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failed(EBADMSG);
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (error == ENOENT) return {ClientSocket::Found::NoRow, 0, {}, 0, 0};
      return failed(error == 0 ? EBADMSG : error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return failed(EBADMSG);
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The lookup falls back to a listener on the peer's address and port: only the very socket
    // asked for, in a state a client can be in, is an answer.
    const bool same = socket->idiag_family == AF_INET && socket->id.idiag_sport == id.idiag_sport &&
                      socket->id.idiag_dport == id.idiag_dport &&
                      socket->id.idiag_src[0] == id.idiag_src[0] &&
                      socket->id.idiag_dst[0] == id.idiag_dst[0];
    if (!same || !client_state(socket->idiag_state))
      return {ClientSocket::Found::NoRow, 0, {}, 0, 0};
    return row(socket->idiag_state, socket->idiag_inode, socket->idiag_uid);
  }
  return failed(EBADMSG);
}

ClientSocket client_socket_by_proc_net(const ConnectionEnds& ends, Clock::time_point deadline,
                                       const char* table_path) noexcept {
  UniqueFd table(::open(table_path, O_RDONLY | O_CLOEXEC));
  if (!table) return failed(errno);
  const std::uint32_t local_word = address_word(ends.peer);
  const std::uint32_t remote_word = address_word(ends.local);

  // Whole lines are matched; a line cut by the end of a read is moved to the front first.
  std::array<char, 32768> buffer;
  std::size_t kept = 0;
  for (;;) {
    if (Clock::now() >= deadline) return failed(ETIMEDOUT);
    const ssize_t got = ::read(table.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    const std::size_t filled = kept + static_cast<std::size_t>(got);
    std::string_view text(buffer.data(), filled);
    for (;;) {
      const std::size_t newline = text.find('\n');
      if (newline == std::string_view::npos) break;
      ClientSocket found;
      switch (match_line(text.substr(0, newline), local_word, ends.peer.port, remote_word,
                         ends.local.port, found)) {
        case LineMatch::Match:
          return found;
        case LineMatch::Malformed:
          return failed(EBADMSG);
        case LineMatch::Other:
          break;
      }
      text.remove_prefix(newline + 1);
    }
    if (got == 0)
      return {ClientSocket::Found::NoRow, 0, {}, 0, 0};        // a last line without '\n' is cut
    if (text.size() == buffer.size()) return failed(EBADMSG);  // no line is that long
    std::memmove(buffer.data(), text.data(), text.size());
    kept = text.size();
  }
}

}  // namespace tallowen::platform::posix
