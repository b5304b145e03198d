#include "cli/flags.hpp"

#include <gtest/gtest.h>

namespace tarnwick::cli {
namespace {

using Args = std::vector<std::string>;

const std::string kServeListing =
    "Usage of serve:\n"
    "  -insecure\n"
    "    \tdisable HMAC auth (dev only)\n"
    "  -port int\n"
    "    \tlisten port (default 8910)\n"
    "  -shell string\n"
    "    \tdefault shell to spawn\n";

struct ServeFlags {
  FlagSet set{"serve"};
  std::int64_t& port = set.int64Flag("port", 8910, "listen port");
  bool& insecure = set.boolFlag("insecure", false, "disable HMAC auth (dev only)");
  std::string& shell = set.stringFlag("shell", "", "default shell to spawn");
};

TEST(FlagSet, ListingIsSortedWithTypesHelpAndNonZeroDefaults) {
  ServeFlags f;
  EXPECT_EQ(f.set.listing(), kServeListing);

  FlagSet other("x");
  other.boolFlag("v", true, "verbose");
  other.stringFlag("name", "a \"b\"", "who\nand why");
  other.int64Flag("zero", 0, "nothing");
  EXPECT_EQ(other.listing(),
            "Usage of x:\n"
            "  -name string\n"
            "    \twho\n"
            "    \tand why (default \"a \\\"b\\\"\")\n"
            "  -v\tverbose (default true)\n"
            "  -zero int\n"
            "    \tnothing\n");
}

TEST(FlagSet, ParsesValuesAndStopsAtTheFirstPositional) {
  const struct {
    Args args;
    std::int64_t port;
    bool insecure;
    std::string shell;
    Args rest;
  } cases[] = {
      {{}, 8910, false, "", {}},
      {{"--port", "9000", "extra"}, 9000, false, "", {"extra"}},
      {{"-port=9000", "--insecure", "a", "-shell", "b"}, 9000, true, "", {"a", "-shell", "b"}},
      {{"--port=-1", "-shell=/bin/zsh"}, -1, false, "/bin/zsh", {}},
      {{"-insecure=false"}, 8910, false, "", {}},
      {{"-insecure", "false"}, 8910, true, "", {"false"}},  // a boolean takes no next argument
      {{"-insecure=1", "--insecure=F", "-insecure=TRUE"}, 8910, true, "", {}},
      {{"-shell", "-port"}, 8910, false, "-port", {}},  // a value may look like a flag
      {{"-shell="}, 8910, false, "", {}},
      {{"--", "-port", "1"}, 8910, false, "", {"-port", "1"}},
      {{"-port", "1", "--", "--", "x"}, 1, false, "", {"--", "x"}},
      {{"-", "-port", "1"}, 8910, false, "", {"-", "-port", "1"}},
      {{"extra", "-h"}, 8910, false, "", {"extra", "-h"}},
      {{"-port", "7", "-port", "8"}, 8, false, "", {}},
  };
  for (const auto& c : cases) {
    ServeFlags f;
    ParseOutcome outcome = f.set.parse(c.args);
    ASSERT_EQ(outcome.Status, ParseStatus::Parsed) << outcome.Diagnostic;
    EXPECT_TRUE(outcome.Diagnostic.empty());
    EXPECT_EQ(f.port, c.port);
    EXPECT_EQ(f.insecure, c.insecure);
    EXPECT_EQ(f.shell, c.shell);
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

TEST(FlagSet, IntegersTakeTheirBaseFromThePrefix) {
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},       {"42", 42},     {"+7", 7},     {"-5", -5},   {"0x1F", 31},     {"0X1f", 31},
      {"010", 8},     {"0o17", 15},   {"0b101", 5},  {"1_000", 1000}, {"0x_ff", 255}, {"-0b1", -1},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    ServeFlags f;
    ASSERT_EQ(f.set.parse({"-port", c.text}).Status, ParseStatus::Parsed) << c.text;
    EXPECT_EQ(f.port, c.want) << c.text;
  }
}

TEST(FlagSet, ErrorsNameTheFlagAndComeWithTheListing) {
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port", "1", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--shell"}, "flag needs an argument: -shell"},
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", ""}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "\xff\n"}, "invalid value \"\\xff\\n\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"--insecure="}, "invalid boolean value \"\" for -insecure: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    ServeFlags f;
    ParseOutcome outcome = f.set.parse(c.args);
    ASSERT_EQ(outcome.Status, ParseStatus::Failed) << c.message;
    EXPECT_EQ(outcome.Message, c.message);
    EXPECT_EQ(outcome.Diagnostic, c.message + "\n" + kServeListing);
  }
}

TEST(FlagSet, HelpWordsAskForTheListing) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-port", "1", "-h"},
                           Args{"-help=1"}}) {
    ServeFlags f;
    ParseOutcome outcome = f.set.parse(args);
    EXPECT_EQ(outcome.Status, ParseStatus::HelpRequested) << args.front();
    EXPECT_EQ(outcome.Diagnostic, kServeListing);
  }
  // A set that defines "h" itself gets that flag, not help.
  FlagSet own("own");
  bool& h = own.boolFlag("h", false, "hosts");
  EXPECT_EQ(own.parse({"-h"}).Status, ParseStatus::Parsed);
  EXPECT_TRUE(h);
}

}  // namespace
}  // namespace tarnwick::cli
