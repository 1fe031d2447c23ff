// The command line's rules, read with a table that has options taking a
// value beside the flags: where options may stand, what a value-taking
// option takes, which arguments stay positional, and the faults.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const std::vector<KnownOption> kTable = {
    {"help", 'h', false},
    {"version", '\0', false},
    {"output-dir", 'o', true},
    {"threads", '\0', true},
};

using Options = std::vector<std::pair<std::string_view, std::string>>;
using Arguments = std::vector<std::string>;

TEST(CommandLine, ReadsOptionsAnywhereUntilTheDoubleDash) {
  struct {
    Arguments arguments;
    Options options;
    Arguments positionals;
  } cases[] = {
      {{"c", "m", "0", "2"}, {}, {"c", "m", "0", "2"}},
      // Negative numbers and a lone "-" are positional.
      {{"c", "m", "-3", "-1"}, {}, {"c", "m", "-3", "-1"}},
      {{"-0", "-1.5", "-.5", "-"}, {}, {"-0", "-1.5", "-.5", "-"}},
      {{"c", "--help", "m"}, {{"help", ""}}, {"c", "m"}},
      {{"c", "m", "0", "2", "-h"}, {{"help", ""}}, {"c", "m", "0", "2"}},
      // A value-taking option takes the next argument whatever it is.
      {{"-o", "2024", "c"}, {{"output-dir", "2024"}}, {"c"}},
      {{"-o", "-1", "c"}, {{"output-dir", "-1"}}, {"c"}},
      {{"--threads", "--help"}, {{"threads", "--help"}}, {}},
      {{"--output-dir", "--"}, {{"output-dir", "--"}}, {}},
      {{"--output-dir=a=b", "--threads="}, {{"output-dir", "a=b"}, {"threads", ""}}, {}},
      {{"-oout", "c"}, {{"output-dir", "out"}}, {"c"}},
      // Short flags together, the last taking a value.
      {{"-ho", "out"}, {{"help", ""}, {"output-dir", "out"}}, {}},
      {{"-hoout"}, {{"help", ""}, {"output-dir", "out"}}, {}},
      {{"c", "--", "--help", "-x", "--"}, {}, {"c", "--help", "-x", "--"}},
      {{"--version", "--help"}, {{"version", ""}, {"help", ""}}, {}},
  };
  for (const auto& c : cases) {
    CommandLine line = parseCommandLine(c.arguments, kTable);
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(line.options, c.options) << shown;
    EXPECT_EQ(line.positionals, c.positionals) << shown;
    EXPECT_EQ(line.error, "") << shown;
  }
}

TEST(CommandLine, NamesTheFirstFaultAndReadsOn) {
  struct {
    Arguments arguments;
    std::string error;
  } cases[] = {
      {{"c", "--foo", "m"}, "unknown option --foo"},
      {{"--foo=1"}, "unknown option --foo=1"},
      {{"-x"}, "unknown option -x"},
      {{"-hx"}, "unknown option -x"},
      {{"-inf"}, "unknown option -i"},
      // No abbreviations of long names.
      {{"--he"}, "unknown option --he"},
      {{"c", "-o"}, "option -o needs a value"},
      {{"--threads"}, "option --threads needs a value"},
      {{"--help=yes"}, "option --help takes no value"},
      {{"--foo", "-y"}, "unknown option --foo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCommandLine(c.arguments, kTable).error, c.error)
        << ::testing::PrintToString(c.arguments);
  }
  // A --help after the fault is still seen, and the positionals kept.
  CommandLine line = parseCommandLine({"--foo", "c", "--help"}, kTable);
  EXPECT_EQ(line.error, "unknown option --foo");
  EXPECT_EQ(line.options, (Options{{"help", ""}}));
  EXPECT_EQ(line.positionals, (Arguments{"c"}));
}

}  // namespace
