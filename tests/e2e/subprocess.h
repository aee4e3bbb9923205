// Runs the built probe as a subprocess and collects what it wrote.
#ifndef TESTS_E2E_SUBPROCESS_H_
#define TESTS_E2E_SUBPROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/fixtures/fixtures.h"

namespace e2e {

struct ProbeRun {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;  // standard output
  std::string err;  // standard error
};

// RunProbe runs the program at HTTP2_INTEROP_BIN with `args` in working
// directory `cwd`, with no standard input. A run still going after `limit` is
// killed (status -1).
ProbeRun RunProbe(const std::vector<std::string>& args, const std::string& cwd,
                  std::chrono::seconds limit = std::chrono::seconds(60));

// Normalise replaces what changes from run to run: durations "(1.23s)" become
// "(X.XXs)", loopback ports ":12345" become ":PORT", and "file.cc:123:" call
// sites become "file.cc:N:".
std::string Normalise(std::string text);

// ProbeArgs points the probe at `server` on 127.0.0.1: with TLS, trusting the
// test CA and naming the certificate's host "localhost"; otherwise with
// -use_tls=false. `more` follows.
std::vector<std::string> ProbeArgs(const fixtures::Server& server, bool tls,
                                   std::vector<std::string> more = {});

// SharedWorkDir is one MakeWorkDir() directory for the whole process.
const std::string& SharedWorkDir();

// MakeWorkDir makes a fresh directory holding the test CA at the place the
// probe's -use_test_ca reads it from, and returns its path.
std::string MakeWorkDir();

}  // namespace e2e

#endif  // TESTS_E2E_SUBPROCESS_H_
