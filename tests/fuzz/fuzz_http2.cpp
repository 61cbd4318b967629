// Arbitrary HTTP/2 frames (after the client preface) into the h2 session with our callbacks.
// Waiting requests are answered at once with a canned reply, so the reply path runs too; then the
// session's sweeps run as if the client had stopped reading.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hub.hpp"
#include "core/routes.hpp"
#include "http/http2_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tallowen::Hub hub(std::string(64, 'a'));
  static tallowen::Routes routes(hub);
  // Small enough that a few start bodies wait for it.
  static tallowen::http::StartBudget budget(3 * tallowen::http::start_allowance(std::nullopt),
                                            tallowen::http::start_allowance(std::nullopt));
  static tallowen::http::ReplyGauge replies;
  std::vector<std::int32_t> waiting;
  bool woken = false;
  tallowen::http::Http2Session session(
      routes, budget, replies,
      [&waiting](std::int32_t id, tallowen::HubJob, tallowen::http::JobTicket) {
        waiting.push_back(id);
      },
      [&woken] { woken = true; });
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  // Feed in two parts, as two reads would deliver it.
  const std::size_t half = input.size() / 2;
  std::string output;
  for (std::string_view part :
       {std::string_view(input).substr(0, half), std::string_view(input).substr(half)}) {
    if (!session.receive(part)) return 0;
    for (std::int32_t id : std::exchange(waiting, {})) {
      session.respond(id, tallowen::Reply{200, tallowen::TEXT_PLAIN_UTF8, "done"});
    }
    if (std::exchange(woken, false)) session.admit_waiting();
    output.clear();
    if (!session.take_output(output, 1 << 20)) return 0;
  }
  // Time passes with the replies the client left unread: they are given up, and the memory kept
  // for further streams is given back (poisoned blocks and all, under the sanitizers).
  for (unsigned sweep = 0; sweep <= tallowen::http::Http2Session::REPLY_STALL_SWEEPS; ++sweep) {
    session.sweep();
    output.clear();
    if (!session.take_output(output, 1 << 20)) return 0;
  }
  return 0;
}
