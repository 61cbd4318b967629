#include "service/service.hpp"

#include <exception>

#include <allowed_digest.hpp>
#include <caller_rules_built.hpp>

#include "core/fatal.hpp"
#include "core/platform.hpp"

namespace tallowen::service {

namespace {

#ifdef TALLOWEN_MEASURE_WITHOUT_CALLER_LOOKUP
// A build for the benchmark only: what a start costs without its caller lookup.
constexpr bool LOOK_UP_CALLERS = false;
#else
constexpr bool LOOK_UP_CALLERS = true;
#endif

CallerPolicy built_policy(const char* rules) {
  if (rules[0] == '\0') return {};
  auto parsed = parse_caller_rules(rules);
  // The build checked them: a fault here is a build that skipped its configure step.
  if (auto* error = std::get_if<std::string>(&parsed)) fatal("built-in caller rules: " + *error);
  return CallerPolicy(std::move(std::get<std::vector<CallerRule>>(parsed)));
}

}  // namespace

std::string version_rules_text() {
  if (START_CALLER_RULES[0] == '\0' && STOP_CALLER_RULES[0] == '\0') return "caller rules: off";
  return "caller rules: on\nstart: " + built_policy(START_CALLER_RULES).describe() +
         "\nstop: " + built_policy(STOP_CALLER_RULES).describe();
}

Service::Service(AuditSink* audit)
    : hub_(ALLOWED_EXE_SHA256),
      routes_(hub_, audit,
              CallerChecks{LOOK_UP_CALLERS ? &lookups_ : nullptr, built_policy(START_CALLER_RULES),
                           built_policy(STOP_CALLER_RULES)}),
      loops_(http::io_worker_count()),
      jobs_(1),
      server_(loops_, jobs_, routes_) {
  platform::prepare_digest();
}

Service::~Service() = default;

std::optional<http::ListenFailure> Service::listen() { return server_.listen(); }

void Service::serve() noexcept {
  try {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
    }
    server_.start();
    // Returns when stop stops the loops (at once if it already has), or when the engine ended.
    loops_.run();
    std::unique_lock lock(mutex_);
    stop_called_.wait(lock, [this] { return stopped_; });
  } catch (const std::exception& error) {
    fatal(error.what());
  }
}

void Service::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  loops_.stop();
  stop_called_.notify_all();
}

}  // namespace tallowen::service
