// What a start asks for: the program's path and its one argument.
#pragma once

#include <string>

namespace tallowen {

struct StartParams {
  std::string path;
  std::string arg;
  bool operator==(const StartParams&) const = default;
};

}  // namespace tallowen
