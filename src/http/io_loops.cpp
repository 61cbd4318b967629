#include "http/io_loops.hpp"

#include <exception>
#include <thread>

#include "core/fatal.hpp"
#include "core/platform.hpp"

namespace tallowen::http {

namespace {

void run_loop(boost::asio::io_context& loop) {
  try {
    loop.run();
  } catch (const std::exception& error) {
    fatal(error.what());
  }
}

}  // namespace

IoLoops::IoLoops(unsigned count) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  // A concurrency hint of 1 tells Asio that one thread runs the loop: handlers posted from that
  // thread skip the shared queue and its wake-ups.
  for (unsigned i = 0; i < count; ++i)
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
}

IoLoops::~IoLoops() = default;

boost::asio::io_context& IoLoops::next() {
  boost::asio::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void IoLoops::run() {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([&loop = *loops_[i]] {
      name_this_thread("io-worker");
      platform::prefer_prompt_wakeups();
      run_loop(loop);
    });
  }
  platform::prefer_prompt_wakeups();
  run_loop(*loops_[0]);
  for (auto& thread : threads) thread.join();
}

void IoLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

unsigned io_worker_count() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace tallowen::http
