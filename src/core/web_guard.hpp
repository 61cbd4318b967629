// Any web page a user opens can send requests to 127.0.0.1; a fetch with a body of no declared type
// would pass the start route's content-type check. Browsers mark such requests (Origin,
// Sec-Fetch-Site) and DNS rebinding shows up as a foreign Host; native clients send none of that.
#pragma once

#include <optional>
#include <string>

#include "core/request.hpp"

namespace tallowen {

// The one-line reason for refusing a request that comes from a web page or names another host;
// nothing when the request may go to the route tree.
std::optional<std::string> web_refusal(const RequestHead& head);

// 403, text/plain; charset=utf-8, the reason.
Reply web_refusal_reply(std::string reason);

}  // namespace tallowen
