// Baseline for standard-error capture: launches CHILD ARG with its standard error on a pipe and
// reads it in 8192-byte blocks, counting lines, until the end of the stream. Nothing is kept.
// Usage: pipe_reader CHILD ARG   Prints: lines seconds lines_per_second
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipe_reader CHILD ARG\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  char* child_argv[] = {argv[1], argv[2], nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (error != 0) {
    std::fprintf(stderr, "posix_spawn failed: %d\n", error);
    return 1;
  }
  long lines = 0;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    lines += std::count(buffer, buffer + n, '\n');
  }
  auto t1 = std::chrono::steady_clock::now();
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  std::printf("%ld %.4f %.0f\n", lines, seconds, lines / seconds);
  return 0;
}
