// The built http2_interop program on its own command line: the paths that
// end before any test, and argument lists a user could throw at it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/testrunner/subprocess.h"

namespace {

using testrunner_test::Finished;

Finished RunProgram(const std::vector<std::string>& args) {
  return testrunner_test::Run(HTTP2_INTEROP_BINARY, args);
}

const std::string kUsageHead = std::string("Usage of ") + HTTP2_INTEROP_BINARY + ":\n";

// None of these runs selects a test, so none reaches a server.
TEST(Program, SelectionAndRunChecksBeforeAnyTest) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-test.run=^$"}, 0, "PASS\n", ""},
      {{"-test.v", "-test.run", "NoSuchTest"}, 0, "PASS\n", ""},
      {{"-test.count=0", "-test.v"}, 0, "PASS\n", ""},
      {{"-test.run=Test(Short"},
       1,
       "",
       "testing: invalid regexp for -test.run: error parsing regexp: missing closing ): "
       "`Test(Short`\n"},
      {{"-test.run", "[z-a]"},
       1,
       "",
       "testing: invalid regexp for -test.run: error parsing regexp: invalid character class "
       "range: `z-a`\n"},
      {{"-test.cpu=2,x"}, 1, "", "testing: invalid value \"x\" for -test.cpu\n"},
      {{"-test.coverprofile=c.out"},
       2,
       "",
       "testing: cannot use -test.coverprofile because test binary was not built with coverage "
       "enabled\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Finished f = RunProgram(c.args);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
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

// test.parallel's default is the size of the process's affinity set, which
// a child inherits; the machine's processor count would be wrong here.
TEST(Program, ParallelDefaultFollowsTheAffinitySet) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const Finished f = RunProgram({"-h"});
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_NE(f.err.find("  -test.parallel int\n    \tmaximum test parallelism (default 1)\n"),
            std::string::npos)
      << f.err;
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
    EXPECT_EQ(f.err, "");
  }
}

// A reader that has gone away must not end the program by a signal: the
// output is lost, the exit status is still the run's.
TEST(Program, ClosedStandardOutputKeepsTheStatus) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
    dup2(fds[1], 1);
    execl(HTTP2_INTEROP_BINARY, HTTP2_INTEROP_BINARY, "-test.run=^$", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
