// Times platform::identify_caller alone: a loopback connection held by this process, looked up
// again and again. Prints the median and 90th percentile in microseconds.
//   caller_lookup_time [count [gap_ms]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/caller.hpp"

// The process plays both ends of the connection, so a lookup that works finds this very program as
// the caller. No request is ever sent; the sockets only have to stay open while the loop runs.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  // Lookups paced apart see the system as a start's lookup does, not kept warm by the one before.
  const int gap_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so bind picks a free one and getsockname writes it back into
  // address for connect and the query below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // A single thread can connect before it accepts, because the kernel completes the handshake
  // through the listener's backlog.
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  sockaddr_in peer{};
  length = sizeof peer;
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted < 0) {
    std::perror("accept");
    return 1;
  }
  tallowen::CallerQuery query;
  // The ends are named as a service sees them: peer is the client socket, whose port accept
  // reported, and local is the listening port. Ports go in host byte order.
  query.ends.peer.address = {127, 0, 0, 1};
  query.ends.peer.port = ntohs(peer.sin_port);
  query.ends.local.address = {127, 0, 0, 1};
  query.ends.local.port = ntohs(address.sin_port);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    // The clock starts after the pause, so the gap is never counted, and each round gets a fresh
    // five-second deadline.
    const auto begin = std::chrono::steady_clock::now();
    query.deadline = begin + std::chrono::seconds(5);
    const tallowen::Caller caller = tallowen::platform::identify_caller(query);
    const auto end = std::chrono::steady_clock::now();
    if (caller.status != tallowen::LookupStatus::Resolved) {
      std::fprintf(stderr, "lookup %d: %s\n", i,
                   std::string(tallowen::lookup_status_name(caller.status)).c_str());
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  std::sort(micros.begin(), micros.end());
  // With the default 200 lookups these are elements 100 and 180 of the sorted times; for an even
  // count the median is the upper of the two middle values.
  std::printf("%.0f %.0f\n", micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
  ::close(accepted);
  ::close(client);
  ::close(listener);
  return 0;
}
