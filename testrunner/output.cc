#include "testrunner/output.h"

#include <unistd.h>

#include <cerrno>

namespace testrunner {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Closed or broken stream: nobody is left to tell.
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void ExitProcess(int status) {
  // _exit rather than exit: a test's thread or the alarm may still be running
  // and touching objects that exit() would destroy under them.
  ::_exit(status);
}

}  // namespace testrunner
