// The command line's rules, GNU style: options in long (--name,
// --name VALUE, --name=VALUE) and short (-n, -n VALUE, -nVALUE, -ab) forms
// anywhere among the arguments until "--", every other argument positional.
// An option that takes a value takes the next argument whatever it is, and
// an argument that is a number, such as the -1 of a range, is positional.
// The options are a table, so that a new one is a row of it.
#ifndef CLUSTSPLIT_COMMAND_LINE_H_
#define CLUSTSPLIT_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct KnownOption {
  std::string_view longName;  // without the "--"
  char shortName = '\0';      // '\0' when it has no short form
  bool takesValue = false;
};

struct CommandLine {
  // The options given, in their order: the long name and the value ("" for
  // an option that takes none).
  std::vector<std::pair<std::string_view, std::string>> options;
  std::vector<std::string> positionals;
  // The first unknown option, missing value or value given to an option
  // that takes none, as a message; empty when there is none.
  std::string error;
};

// |arguments| without the program's name, read by the options of |table|.
// Reading goes on past an error, so that a --help further on is seen.
CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const std::vector<KnownOption>& table);

#endif  // CLUSTSPLIT_COMMAND_LINE_H_
