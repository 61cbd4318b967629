/*
 * Checks that the log keeps its newest 100 entries and reads them back as one text, oldest first.
 * The single-threaded tests pin the exact text and the order of eviction. The last test reads
 * while four threads push, then parses each text it got entry by entry.
 */
#include "core/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tallowen {
namespace {

TEST(LogRing, EmptyRingReadsEmpty) { EXPECT_EQ(LogRing().read(), ""); }

TEST(LogRing, EntriesAreJoinedWithAnEmptyLineBetween) {
  LogRing ring;
  ring.push("one");
  EXPECT_EQ(ring.read(), "one\n");
  ring.push("");
  ring.push("three");
  // The empty entry still counts: its own newline sits between two separators, which with the
  // newline ending "one" makes four.
  EXPECT_EQ(ring.read(), "one\n\n\n\nthree\n");
  EXPECT_EQ(ring.read(), ring.read()) << "reading removes nothing";
}

TEST(LogRing, HundredAndFirstPushEvictsTheOldest) {
  LogRing ring;
  for (int i = 1; i <= 101; ++i) ring.push("line " + std::to_string(i));
  std::string expected;
  for (int i = 2; i <= 101; ++i) {
    if (i != 2) expected += '\n';
    expected += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(ring.read(), expected);

  for (int i = 102; i <= 350; ++i) ring.push("line " + std::to_string(i));
  std::string text = ring.read();
  // 350 - 100 + 1 = 251; rfind from position 0 can match only at the very start.
  EXPECT_EQ(text.rfind("line 251\n", 0), 0u) << "oldest is 100 back from the newest";
  EXPECT_TRUE(text.ends_with("\nline 350\n"));
}

TEST(LogRing, ConcurrentPushesAndReadsSeeWholeEntries) {
  LogRing ring;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&ring, w] {
      for (int i = 0; i < 2000; ++i) ring.push(std::string(50, static_cast<char>('a' + w)));
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string text = ring.read();
    // Every entry is 50 equal letters and a "\n"; entries are separated by one more "\n".
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Checked first, so that the index pos + 50 below stays inside the text.
      ASSERT_LE(pos + 51, text.size());
      ASSERT_EQ(text.find_first_not_of(text[pos], pos), pos + 50);
      ASSERT_EQ(text[pos + 50], '\n');
      pos += 51;
      if (pos < text.size()) {
        ASSERT_EQ(text[pos], '\n');
        ++pos;
      }
    }
  }
  for (auto& writer : writers) writer.join();
}

}  // namespace
}  // namespace tallowen
