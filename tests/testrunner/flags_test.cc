/*
 * Checks the command-line option tables: how arguments become values, how faults are worded, when
 * help is reported and how the listing is laid out. The parsing tests mostly build a fresh Table,
 * parse into it and read the results through the references it got at registration. The last test
 * works on the process-wide table instead, which must be filled only once, because a repeated name
 * aborts, and which keeps the values parsed into it.
 */
#include "testrunner/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testrunner/runner.h"
#include "tools/http2_interop/options.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testrunner::FlagSet;
using testrunner::ParseOutcome;
using Status = ParseOutcome::Status;

// A table with one option of every kind, as the parser's tests need it.
struct Table {
  // Has to stay the first member: members are initialized in declaration order, and each reference
  // below is bound to what a registration on this set returns.
  FlagSet set;
  bool& b = set.Bool("b", false, "a boolean");
  // Starting true makes "-on=0" visible as a change, which an option that starts false could not
  // show.
  bool& on = set.Bool("on", true, "a boolean that starts true");
  // The nonzero start shows that "-n=0" really stores a zero; the text and the duration below
  // start non-empty and nonzero for the same use.
  int64_t& n = set.Int64("n", 7, "a signed number");
  uint64_t& u = set.Uint64("u", 0, "an unsigned number");
  std::string& s = set.String("s", "start", "a text");
  nanoseconds& d = set.Duration("d", seconds(1), "a duration");
};

// What a table's values should be after a parse; unset fields keep defaults.
struct Values {
  // These defaults have to repeat the ones Table registers, since a row names only the fields it
  // expects to change. {.n = 31} therefore also demands that b is still false, on still true and d
  // still one second.
  bool b = false;
  bool on = true;
  int64_t n = 7;
  uint64_t u = 0;
  std::string s = "start";
  // Nanoseconds, to be compared with count(); the same span as seconds(1) in Table.
  int64_t d = 1'000'000'000;
};

struct ParseCase {
  // The arguments alone, without a program name in front.
  std::vector<std::string> args;
  Values values;
  // What parsing leaves over, in order, starting at the argument that ended the options.
  std::vector<std::string> rest;
};

// The first argument that is not an option ends the parse and stays in the rest, be it a word, "-"
// or an empty text. "--" ends it too but is swallowed, so {"--", "--"} leaves one "--". Numbers
// take their base from the prefix: "0x1F" is 31 and "010" is 8. When an option is repeated the
// last value wins.
TEST(FlagParse, SyntaxSetsValuesAndStopsAtTheRightArgument) {
  const ParseCase cases[] = {
      {{}, {}, {}},
      {{"-b"}, {.b = true}, {}},
      {{"--b"}, {.b = true}, {}},
      {{"-b=false", "-on=0"}, {.on = false}, {}},
      {{"-on=F"}, {.on = false}, {}},
      {{"-b=T"}, {.b = true}, {}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-b", "false", "-n=1"}, {.b = true}, {"false", "-n=1"}},
      {{"-n", "-5"}, {.n = -5}, {}},
      {{"-n=0x1F"}, {.n = 31}, {}},
      {{"-n=0X1f"}, {.n = 31}, {}},
      {{"-n=010"}, {.n = 8}, {}},
      {{"-n=+3"}, {.n = 3}, {}},
      {{"-n=-0x10"}, {.n = -16}, {}},
      {{"-n=0"}, {.n = 0}, {}},
      {{"-n=-9223372036854775808"}, {.n = INT64_MIN}, {}},
      {{"-u", "18446744073709551615"}, {.u = UINT64_MAX}, {}},
      {{"-u=0xffffffffffffffff"}, {.u = UINT64_MAX}, {}},
      {{"-u=01777777777777777777777"}, {.u = UINT64_MAX}, {}},
      // A value is taken whatever it looks like.
      {{"-s", "-b"}, {.s = "-b"}, {}},
      {{"-s", ""}, {.s = ""}, {}},
      {{"-s="}, {.s = ""}, {}},
      {{"-s=a=b"}, {.s = "a=b"}, {}},
      {{"-s", "--"}, {.s = "--"}, {}},
      {{"-d", "1m30s"}, {.d = 90'000'000'000}, {}},
      {{"-d=0"}, {.d = 0}, {}},
      {{"-n=1", "-n=2", "--n", "3"}, {.n = 3}, {}},
      {{"-b", "--", "-n=1"}, {.b = true}, {"-n=1"}},
      {{"--", "--"}, {}, {"--"}},
      {{"-b", "-", "-n=1"}, {.b = true}, {"-", "-n=1"}},
      {{"-b", "", "-n=1"}, {.b = true}, {"", "-n=1"}},
      {{"word", "-b"}, {}, {"word", "-b"}},
      {{"-s", "x", "tail", "-nope"}, {.s = "x"}, {"tail", "-nope"}},
  };
  for (const ParseCase& c : cases) {
    std::string label;
    // The brackets keep empty arguments visible: {"-s", ""} is shown as "[-s] [] ".
    for (const auto& a : c.args) label += "[" + a + "] ";
    SCOPED_TRACE(label);
    // A new table for each row, so that a value set by one row cannot satisfy the next.
    Table t;
    const ParseOutcome o = t.set.Parse(c.args);
    EXPECT_EQ(o.status, Status::kOk) << o.message;
    EXPECT_EQ(o.rest, c.rest);
    // All six values are compared, not just the one the row sets, so a write to the wrong option
    // fails as well.
    EXPECT_EQ(t.b, c.values.b);
    EXPECT_EQ(t.on, c.values.on);
    EXPECT_EQ(t.n, c.values.n);
    EXPECT_EQ(t.u, c.values.u);
    EXPECT_EQ(t.s, c.values.s);
    EXPECT_EQ(t.d.count(), c.values.d);
  }
}

// Syntax faults quote the argument as typed, while an undefined option is named with one dash and
// without its value: "--nope=1" becomes "-nope". Refused values are quoted with escapes, but an
// unknown name keeps its raw bytes. A well-formed number that does not fit, such as
// 9223372036854775808 for -n, is "value out of range" and not "parse error". The unsigned kind
// takes no sign at all, though "-n=+3" is fine.
TEST(FlagParse, FaultsAreReportedWithTheirTexts) {
  const struct {
    std::vector<std::string> args;
    // Doubles as the trace label, as the message already contains the part at fault.
    std::string message;
  } cases[] = {
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-b", "--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-B"}, "flag provided but not defined: -B"},
      {{"-\xff\xfe"}, "flag provided but not defined: -\xff\xfe"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-on=\xff\n"}, "invalid boolean value \"\\xff\\n\" for -on: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "-s"}, "flag needs an argument: -s"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=1_000"}, "invalid value \"1_000\" for flag -n: parse error"},
      {{"-n= 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n=0b1"}, "invalid value \"0b1\" for flag -n: parse error"},
      {{"-n=--1"}, "invalid value \"--1\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-u=+1"}, "invalid value \"+1\" for flag -u: parse error"},
      {{"-u=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-u=0x10000000000000000"},
       "invalid value \"0x10000000000000000\" for flag -u: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: missing unit in duration \"5\""},
      {{"-d=1y"}, "invalid value \"1y\" for flag -d: unknown unit \"y\" in duration \"1y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Table t;
    const ParseOutcome o = t.set.Parse(c.args);
    EXPECT_EQ(o.status, Status::kError);
    // Only the status and the text are compared; the values a failed parse leaves in the table are
    // not part of this check.
    EXPECT_EQ(o.message, c.message);
  }
}

// Both names ask for help with one dash or two, and a value attached to them makes no difference.
TEST(FlagParse, HelpIsItsOwnOutcomeUnlessDefined) {
  for (const std::string arg : {"-h", "-help", "--help", "--h=1", "-help=x"}) {
    SCOPED_TRACE(arg);
    Table t;
    // The request sits between two settings of n: the 3 before it must be stored and the 4 after
    // it must not.
    const std::vector<std::string> args = {"-n=3", arg, "-n=4"};
    const ParseOutcome o = t.set.Parse(args);
    EXPECT_EQ(o.status, Status::kHelp);
    EXPECT_EQ(t.n, 3);  // nothing after the request is looked at
  }
  // Once a table defines "h" itself, the name is an ordinary option: the parse succeeds and the
  // value is set.
  FlagSet set;
  bool& h = set.Bool("h", false, "defined here");
  const std::vector<std::string> args = {"-h"};
  EXPECT_EQ(set.Parse(args).status, Status::kOk);
  EXPECT_TRUE(h);
}

// Whether these lists are accepted or refused is left open; the test needs the parse to return,
// and with something other than a help request.
TEST(FlagParse, NastyArgumentsNeverCrash) {
  // 1 << 20 is 1'048'576 characters, used below as a value, as an option name and on both sides of
  // a second "=".
  const std::string huge(1 << 20, 'x');
  // The text with the embedded NUL needs its explicit length of 4; built from the bare literal it
  // would end after "-s".
  const std::vector<std::vector<std::string>> lists = {
      {"", "", ""},
      {"-", "-", "--"},
      {"-s", huge},
      {"-" + huge},
      {"-s=" + huge + "=" + huge},
      {std::string("-s\0x", 4)},
      {"-n=" + std::string(400, '9')},
      {"-d=" + std::string(400, '9') + "h"},
      {"-d=." + std::string(400, '9') + "h"},
      {"\xff", "-\xc3"},
      {"-b=\xc3", "-s"},
  };
  for (const auto& args : lists) {
    Table t;
    const ParseOutcome o = t.set.Parse(args);
    EXPECT_NE(o.status, Status::kHelp);
  }
}

// Names are registered out of order to show that the listing sorts them by byte, which puts
// "Upper" before the lowercase ones. A back-quoted word in the help replaces the kind's name and
// loses its quotes: "run `times` times" lists as "-count times". An empty pair leaves no word, and
// a lone back quote is kept as text. Defaults that are zero, false or empty are not shown, and
// only a one-letter boolean has its help on the same line.
TEST(FlagUsage, EntryLayout) {
  FlagSet set;
  set.Bool("x", false, "one-letter boolean");
  set.Bool("yes", true, "shows its true default");
  set.Int64("n", 0, "zero default hidden");
  set.Int64("neg", -1, "negative default");
  set.Uint64("count", 3, "run `times` times");
  set.String("file", "a \"b\"\\", "quoted default");
  set.String("half", "", "one `back quote only");
  set.String("empty_word", "", "empty `` word");
  set.Duration("wait", seconds(90), "a span");
  set.Duration("zero", nanoseconds(0), "zero span hidden");
  set.String("Upper", "", "sorts first");
  set.String("no_help", "", "");
  EXPECT_EQ(set.Usage("./prog"),
            "Usage of ./prog:\n"
            "  -Upper string\n    \tsorts first\n"
            "  -count times\n    \trun times times (default 3)\n"
            "  -empty_word\n    \tempty  word\n"
            "  -file string\n    \tquoted default (default \"a \\\"b\\\"\\\\\")\n"
            "  -half string\n    \tone `back quote only\n"
            "  -n int\n    \tzero default hidden\n"
            "  -neg int\n    \tnegative default (default -1)\n"
            "  -no_help string\n    \t\n"
            "  -wait duration\n    \ta span (default 1m30s)\n"
            "  -x\tone-letter boolean\n"
            "  -yes\n    \tshows its true default (default true)\n"
            "  -zero duration\n    \tzero span hidden\n");
}

// The two registrations differ in kind, so the name alone is what clashes. The set is built inside
// the statement because EXPECT_DEATH runs that in a child process, which leaves the test program
// alive after the abort.
TEST(FlagUsageDeathTest, RegisteringANameTwiceAborts) {
  EXPECT_DEATH(
      {
        FlagSet set;
        set.Bool("twice", false, "");
        set.String("twice", "", "");
      },
      "flag redefined: twice");
}

// The program's whole listing: the runner's eighteen options and the
// program's nine in the one process-wide table, interleaved by name.
TEST(FlagUsage, ProgramListing) {
  // A function-local static is initialized once per process, so running this test again, as with
  // --gtest_repeat, does not register the names a second time and abort.
  static const bool registered = [] {
    testrunner::RegisterFlags();
    http2interop::RegisterFlags();
    return true;
  }();
  ASSERT_TRUE(registered);
  // The default of -test.parallel depends on where the test runs, so it is taken from NumCpu() and
  // not written out.
  const std::string expected =
      "Usage of http2_interop:\n"
      "  -default_service_account string\n    \tUnused\n"
      "  -oauth_scope string\n    \tUnused\n"
      "  -server_host string\n    \tThe host to test\n"
      "  -server_host_override string\n    \tUnused\n"
      "  -server_port int\n    \tThe port to test (default 443)\n"
      "  -service_account_key_file string\n    \tUnused\n"
      "  -test.bench string\n    \tregular expression to select benchmarks to run\n"
      "  -test.benchmem\n    \tprint memory allocations for benchmarks\n"
      "  -test.benchtime duration\n    \tapproximate run time for each benchmark (default 1s)\n"
      "  -test.blockprofile string\n"
      "    \twrite a profile of blocked threads to the named file after execution\n"
      "  -test.blockprofilerate int\n"
      "    \tsampling rate of the block profile, in nanoseconds spent blocked per sample "
      "(default 1)\n"
      "  -test.count n\n    \trun tests and benchmarks n times (default 1)\n"
      "  -test.coverprofile string\n"
      "    \twrite a coverage profile to the named file after execution\n"
      "  -test.cpu string\n    \tcomma-separated list of number of CPUs to use for each test\n"
      "  -test.cpuprofile string\n    \twrite a cpu profile to the named file during execution\n"
      "  -test.memprofile string\n"
      "    \twrite a memory profile to the named file after execution\n"
      "  -test.memprofilerate int\n"
      "    \tsampling rate of the memory profile, in bytes allocated per sample (0: the default "
      "rate)\n"
      "  -test.outputdir string\n    \tdirectory in which to write profiles\n"
      "  -test.parallel int\n    \tmaximum test parallelism (default " +
      std::to_string(testrunner::NumCpu()) +
      ")\n"
      "  -test.run string\n    \tregular expression to select tests and examples to run\n"
      "  -test.short\n    \trun smaller test suite to save time\n"
      "  -test.timeout duration\n"
      "    \tif positive, sets an aggregate time limit for all tests\n"
      "  -test.trace string\n"
      "    \twrite an execution trace to the named file after execution\n"
      "  -test.v\n    \tverbose: print additional output\n"
      "  -test_case string\n    \tWhat test cases to run\n"
      "  -use_test_ca\n    \tUnused\n"
      "  -use_tls\n    \tShould TLS tests be run (default true)\n";
  EXPECT_EQ(testrunner::CommandLine().Usage("http2_interop"), expected);

  // The program's values are reachable through its pointers.
  const std::vector<std::string> args = {"-server_host=h",        "-server_port=80",
                                         "-use_tls=false",        "-use_test_ca",
                                         "-server_host_override", "o"};
  // "-use_test_ca" stands alone because a boolean never takes the next argument, while
  // "-server_host_override" takes the "o" after it. The parse writes to the process-wide table, so
  // these values remain set after the test.
  ASSERT_EQ(testrunner::CommandLine().Parse(args).status, Status::kOk);
  EXPECT_EQ(*http2interop::serverHost, "h");
  EXPECT_EQ(*http2interop::serverPort, 80);
  EXPECT_FALSE(*http2interop::useTls);
  EXPECT_TRUE(*http2interop::useTestCa);
  EXPECT_EQ(*http2interop::serverHostOverride, "o");
}

}  // namespace
