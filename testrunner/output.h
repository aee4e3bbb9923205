// The runner's and the option parser's only way to the output streams and to
// the end of the process. Everything the program shows a user passes through
// here, so a feature that needs to see it (an execution trace, say) hooks in
// at this one place.
#ifndef TESTRUNNER_OUTPUT_H_
#define TESTRUNNER_OUTPUT_H_

#include <string_view>

namespace testrunner {

// WriteStdout and WriteStderr write all of `text` to standard output or
// standard error before they return, with no buffer in between, so nothing
// written is lost when the process ends abruptly. Interrupted and partial
// writes are continued; a stream that cannot be written is given up silently.
// Safe from any thread; one call's text is never split by another call's
// text on the same stream as long as the stream takes it in one write.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// ExitProcess ends the process at once with `status`, from any thread,
// without running destructors or exit handlers: whatever other threads are
// doing, nothing can block the exit. Both streams hold no pending text.
[[noreturn]] void ExitProcess(int status);

}  // namespace testrunner

#endif  // TESTRUNNER_OUTPUT_H_
