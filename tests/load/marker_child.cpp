// A program that must never be launched through the service: whenever it runs, it leaves a file
// named "marker-<pid>" and the line "unhashed-program-ran <arg>" on standard error, so a test can
// tell afterwards that it ran. The file goes to $TALLOWEN_MARKER_DIR, or else next to argv[0].
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string dir = ".";
  if (const char* env = std::getenv("TALLOWEN_MARKER_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else if (argc > 0) {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) dir = self.substr(0, slash);
  }
  const std::string marker = dir + "/marker-" + std::to_string(::getpid());
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);

  const std::string line = "unhashed-program-ran " + std::string(argc > 1 ? argv[1] : "") + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
