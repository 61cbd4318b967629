// The reader thread's line splitting, fed through a fake pipe in chosen chunk sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/hub.hpp"

namespace tallowen {
namespace {

class FakePipe : public platform::ByteSource {
 public:
  FakePipe(std::string bytes, std::size_t chunk, bool fail_at_end = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}

  platform::ReadResult read(std::span<char> buffer) noexcept override {
    if (offset_ == bytes_.size()) return {0, !fail_at_end_};
    std::size_t n = std::min({chunk_, buffer.size(), bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    return {n, true};
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t offset_ = 0;
};

std::string capture(const std::string& bytes, std::size_t chunk, bool fail_at_end = false) {
  LogRing ring;
  FakePipe pipe(bytes, chunk, fail_at_end);
  read_child_output(pipe, ring);
  return ring.read();
}

TEST(ChildOutput, SplitsTrimsAndKeepsAnUnterminatedLastLine) {
  struct Case {
    std::string written, logged;
  };
  const std::vector<Case> cases = {
      {"one\r\ntwo\nthree", "one\n\ntwo\n\nthree\n"},
      {"\n", "\n"},
      {"a\n\nb\n", "a\n\n\n\nb\n"},
      {"cr\rinside\n", "cr\rinside\n"},
      {"only\r", "only\r\n"},  // "\r" is trimmed only after a "\n"
      {"two\r\r\n", "two\r\n"},
      {"", ""},
      {"caf\xc3\xa9 \xe4\xb8\xad\n", "caf\xc3\xa9 \xe4\xb8\xad\n"},
      // Not UTF-8: that line and everything after it is dropped.
      {"ok\nbad\xff\nlater\n", "ok\n"},
      {"ok\n\xc3\x28\n", "ok\n"},
      {"ok\n\xed\xa0\x80\n", "ok\n"},  // an encoded surrogate
      {"ok\n\xc0\xaf\n", "ok\n"},      // overlong
      {"ok\ntrunc\xe4\xb8", "ok\n"},   // cut inside a character at the end
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 8192u}) {
      EXPECT_EQ(capture(c.written, chunk), c.logged) << "chunk " << chunk << ": " << c.written;
    }
  }
}

TEST(ChildOutput, LongLinesAreKeptWholeAcrossReads) {
  const std::string long_line(20000, 'x');
  const std::string text = "a\n" + long_line + "\r\nb";
  for (std::size_t chunk : {1000u, 8192u, 100000u}) {
    EXPECT_EQ(capture(text, chunk), "a\n\n" + long_line + "\n\nb\n");
  }
}

TEST(ChildOutput, AReadErrorEndsQuietlyKeepingEarlierLines) {
  EXPECT_EQ(capture("one\npartial", 4, /*fail_at_end=*/true), "one\n");
}

}  // namespace
}  // namespace tallowen
