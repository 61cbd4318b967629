// The I/O threads' event loops: one io_context per thread, each run by that thread alone. A
// connection lives on one loop, so its handlers never run at the same time and need no strand;
// work from elsewhere (a hub job's reply, an accepted socket) reaches it by a post to its loop.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tallowen::http {

class IoLoops {
 public:
  // count loops (at least one), each made for a single thread.
  explicit IoLoops(unsigned count);
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& operator[](std::size_t index) { return *loops_[index]; }

  // The loop for the next connection, taking each in turn; called by the accept loop only.
  boost::asio::io_context& next();

  // Runs the first loop on the calling thread and every other on a new thread named
  // "io-worker"; returns when all of them have run out of work. An exception escaping a
  // handler is fatal.
  void run();

  // Makes every loop's run return as soon as it can.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::size_t next_ = 0;
};

// One I/O thread per logical processor.
unsigned io_worker_count();

}  // namespace tallowen::http
