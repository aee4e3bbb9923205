/*
 * Keeps a test's verdict and log text behind one lock, mu_, so threads can report while others
 * read. Append formats through Decorate before taking the lock, which keeps each message whole in
 * the output. Stop records the failure, then leaves the test by throwing TestFatal.
 */
#include "testrunner/testhandle.h"

#include <mutex>

namespace testrunner {

std::string Decorate(std::string_view message, std::string_view file, unsigned line) {
  if (file.empty()) {
    file = "???";
    line = 1;
  } else if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  } else if (auto back = file.find_last_of('\\'); back != std::string_view::npos) {
    file.remove_prefix(back + 1);
  }
  std::string out = base::Sprintf("\t%s:%d: ", file, line);
  // Drops one newline only; a second would yield an empty continuation line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t nl = message.find('\n', start);
    // On the last piece nl is npos, so the count covers everything left.
    out.append(message.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    out.append("\n\t\t");
    start = nl + 1;
  }
  out.push_back('\n');
  return out;
}

void TestHandle::Append(std::string_view message, const std::source_location& where) {
  std::string text = Decorate(message, where.file_name() ? where.file_name() : "", where.line());
  std::unique_lock lock(mu_);
  output_.append(text);
}

void TestHandle::MarkFailed() {
  std::unique_lock lock(mu_);
  failed_ = true;
}

void TestHandle::MarkFinished() {
  std::unique_lock lock(mu_);
  finished_ = true;
}

void TestHandle::Stop() {
  {
    std::unique_lock lock(mu_);
    failed_ = true;
    finished_ = true;
  }
  // Both marks precede the throw, so the failure stands even if the test catches it.
  throw TestFatal{};
}

bool TestHandle::failed() const {
  std::shared_lock lock(mu_);
  return failed_;
}

bool TestHandle::finished() const {
  std::shared_lock lock(mu_);
  return finished_;
}

std::string TestHandle::output() const {
  std::shared_lock lock(mu_);
  return output_;
}

}  // namespace testrunner
