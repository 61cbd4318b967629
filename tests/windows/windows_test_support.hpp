// What the Windows platform tests add to the shared platform test helpers: UTF-16 conversions and
// writing a file named by a wide path.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../platform/platform_test_support.hpp"
#include "platform/windows/system_windows.hpp"

namespace tallowen::platform::test {

inline std::wstring wide(std::string_view utf8) { return win::to_wide(utf8).value(); }
inline std::string utf8(std::wstring_view text) { return win::to_utf8(text); }

inline void write_file(const std::wstring& path, std::string_view bytes) {
  ASSERT_TRUE(write_file(utf8(path), bytes)) << utf8(path);
}

}  // namespace tallowen::platform::test
