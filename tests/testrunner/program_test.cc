// The built http2_interop program on its own command line: the paths that
// end before any test, and argument lists a user could throw at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testrunner/subprocess.h"

namespace {

using testrunner_test::Finished;

Finished RunProgram(const std::vector<std::string>& args) {
  return testrunner_test::Run(HTTP2_INTEROP_BINARY, args);
}

const std::string kUsageHead = std::string("Usage of ") + HTTP2_INTEROP_BINARY + ":\n";

// What an empty registry adds on standard error.
const std::string kNoTests = "testing: warning: no tests to run\n";

// Runs that select no test never reach a server, whatever is registered.
TEST(Program, NoArgumentsWithAnEmptyRegistry) {
  const Finished probe = RunProgram({"-test.run=^$"});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.out, "PASS\n");
  if (probe.err != kNoTests) GTEST_SKIP() << "the checks are registered; a bare run needs a server";
  const Finished f = RunProgram({});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "PASS\n");
  EXPECT_EQ(f.err, kNoTests);
}

TEST(Program, HelpPrintsTheListingAlone) {
  for (const std::string arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    const Finished f = RunProgram({"-test.v", arg, "-nope"});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.err.starts_with(kUsageHead)) << f.err;
    EXPECT_NE(f.err.find("\n  -server_port int\n    \tThe port to test (default 443)\n"),
              std::string::npos);
    EXPECT_TRUE(f.err.ends_with("  -use_tls\n    \tShould TLS tests be run (default true)\n"));
  }
}

TEST(Program, ParseFaultsPrintMessageThenListing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-server_port", "eighty"}, "invalid value \"eighty\" for flag -server_port: parse error"},
      {{"-server_host"}, "flag needs an argument: -server_host"},
      {{"-test.v=x"}, "invalid boolean value \"x\" for -test.v: parse error"},
      {{"-test.timeout=5"},
       "invalid value \"5\" for flag -test.timeout: missing unit in duration \"5\""},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-\xff"}, "flag provided but not defined: -\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Finished f = RunProgram(c.args);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.err.starts_with(c.message + "\n" + kUsageHead)) << f.err;
  }
}

TEST(Program, ArgumentListsThatEndOptionsEarlyOrAreOdd) {
  const std::string huge(100'000, 'h');  // the kernel takes up to 128 KiB per argument
  const std::vector<std::vector<std::string>> lists = {
      {"-test.run=^$", "-test.v", "false", "-test.run=", "-nope"},  // false ends the options
      {"-test.run=^$", "", "-nope"},
      {"-test.run=^$", "-", "-nope"},
      {"-test.run=^$", "--", "-nope"},
      {"-test.run=^$", "-server_host", huge, "--server_port=0x1bb"},
      {"-test.run=^$", "-test_case=\xff\xfe", "-oauth_scope", "", "-use_tls=0", "-server_port=-1"},
      {"-test.run=^$", "\xc3", "-nope"},
  };
  for (const auto& args : lists) {
    SCOPED_TRACE(args[1]);
    const Finished f = RunProgram(args);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "PASS\n");
    EXPECT_TRUE(f.err.empty() || f.err == kNoTests) << f.err;
  }
}

}  // namespace
