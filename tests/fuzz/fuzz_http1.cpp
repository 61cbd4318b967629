// Arbitrary bytes into the HTTP/1.x session the connection drives, as reads would deliver them:
// once whole, once in small reads. Every reply is framed as the connection would frame it; hub
// jobs are not run (they would touch files): their reply is a canned one. Both feeds must tell the
// same story, the statuses stay in range and the gathered body stays bounded.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/hub.hpp"
#include "core/routes.hpp"
#include "http/http1_response.hpp"
#include "http/http1_session.hpp"

namespace {

using tallowen::http::Http1Session;
using Event = Http1Session::Event;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// What the session asked for, in order, with the reply heads written out.
std::string drive(std::string_view input, std::size_t read_size) {
  static tallowen::Hub hub(std::string(64, 'a'));
  static tallowen::Routes routes(hub);
  Http1Session session(routes);
  std::string story, pending, head_text;
  bool ended = false;
  auto feed = [&] {
    std::size_t used = 0;
    const Event event = session.feed(pending, used);
    check(used <= pending.size());
    pending.erase(0, used);
    check(session.gathered() <= tallowen::MAX_BODY_SIZE);
    return event;
  };
  Event event = feed();
  for (;;) {
    switch (event) {
      case Event::NeedBytes:
        if (!input.empty()) {
          const std::size_t n = std::min(read_size, input.size());
          pending.append(input.substr(0, n));
          input.remove_prefix(n);
          event = feed();
        } else {
          check(!ended);
          ended = true;
          event = session.end_of_input();
        }
        break;
      case Event::SendContinue:
        story += "100\n";
        event = feed();
        break;
      case Event::StartBodyAhead:
        story += "start body\n";
        session.admit_start_body();
        event = feed();
        break;
      case Event::Request: {
        tallowen::http::StartBudget::Lease lease;
        tallowen::Routed routed = session.take_routed(lease);
        tallowen::Reply reply{200, tallowen::TEXT_PLAIN_UTF8, "done"};
        if (auto* ready = std::get_if<tallowen::Reply>(&routed)) {
          check(ready->status >= 200 && ready->status <= 499);
          reply = std::move(*ready);
        }
        const tallowen::http::ReplyPlan plan = session.plan(reply);
        check(plan.head.version == 10 || plan.head.version == 11);
        check(plan.head.keep_alive == (plan.after == tallowen::http::AfterReply::NextRequest));
        tallowen::http::format_response_head(head_text, plan.head);
        story += head_text;
        story += plan.with_body ? reply.body : "(head only)";
        story += '\n';
        if (plan.after != tallowen::http::AfterReply::NextRequest) return story;
        session.next();
        event = feed();
        break;
      }
      case Event::Close:
        return story + "close\n";
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = drive(input, input.size() + 1);
  // Small reads, of a size the input picks, cut heads, chunk headers and bodies anywhere.
  const std::size_t read_size = size == 0 ? 1 : 1 + data[size - 1] % 13;
  check(drive(input, read_size) == whole);
  return 0;
}
