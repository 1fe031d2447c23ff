// See command_line.h.
#include "command_line.h"

#include <cctype>

#include "console/messages.h"

namespace {

// The cast matters where char is signed: a byte above 0x7f would reach std::isdigit as a negative
// number, for which its behaviour is undefined.
bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// "-3", "-1.5", "-.5": negative numbers, which are positional. So are "-"
// and anything not starting with '-'.
bool isOption(std::string_view argument) {
  if (argument.size() < 2 || argument[0] != '-') return false;
  if (isDigit(argument[1])) return false;
  // Only the characters right after the sign are looked at, so "-1x" is positional too, while "-."
  // and "-.x" stay options.
  return !(argument[1] == '.' && argument.size() > 2 && isDigit(argument[2]));
}

// One pass over the arguments with next_ as the shared cursor: read() steps past an argument
// before handing it on, so take() finds a possible value at next_ and steps past that as well.
// Both vectors are held by reference and must outlive the reader.
class Reader {
 public:
  Reader(const std::vector<std::string>& arguments, const std::vector<KnownOption>& table)
      : arguments_(arguments), table_(table) {}

  CommandLine read() {
    while (next_ < arguments_.size()) {
      const std::string& argument = arguments_[next_++];
      if (argument == "--") {
        // next_ is already past the "--", so everything from there on is positional, even what
        // starts with a dash.
        line_.positionals.insert(line_.positionals.end(), arguments_.begin() + next_,
                                 arguments_.end());
        break;
      }
      if (!isOption(argument)) {
        line_.positionals.push_back(argument);
      } else if (argument[1] == '-') {
        readLong(std::string_view(argument).substr(2));
      } else {
        readShorts(std::string_view(argument).substr(1));
      }
    }
    // A member is not moved from implicitly on return. The move leaves line_ emptied, so read() is
    // for one call per reader.
    return std::move(line_);
  }

 private:
  // |text| is what follows "--": NAME or NAME=VALUE.
  void readLong(std::string_view text) {
    size_t equals = text.find('=');
    // Without a '=', equals is npos and the name is the whole text.
    std::string_view name = text.substr(0, equals);
    const KnownOption* option = find([&](const KnownOption& s) { return s.longName == name; });
    std::string given = "--" + std::string(name);
    if (option == nullptr) return fail(unknownOptionMessage("--" + std::string(text)));
    if (equals == std::string_view::npos) return take(*option, given);
    if (!option->takesValue) return fail(optionTakesNoValueMessage(given));
    // "--name=" counts as a given, empty value and does not take the next argument.
    line_.options.emplace_back(option->longName, std::string(text.substr(equals + 1)));
  }

  // |letters| is what follows "-": options without a value, the last of
  // which may take one, attached or as the next argument.
  void readShorts(std::string_view letters) {
    for (size_t k = 0; k < letters.size(); ++k) {
      char letter = letters[k];
      const KnownOption* option = find([&](const KnownOption& s) { return s.shortName == letter; });
      std::string given = std::string("-") + letter;
      if (option == nullptr) {
        // The loop goes on after an unknown letter, so in "-xh" a known h still counts.
        fail(unknownOptionMessage(given));
      } else if (option->takesValue && k + 1 < letters.size()) {
        // With b taking a value, "-ab5" gives a an empty value and b the value "5"; the rest of
        // the letters is used up, hence the return.
        line_.options.emplace_back(option->longName, std::string(letters.substr(k + 1)));
        return;
      } else {
        take(*option, given);
      }
    }
  }

  // |option| given as |given|, its value the next argument if it takes one.
  void take(const KnownOption& option, const std::string& given) {
    if (!option.takesValue) {
      // The long name is stored as a view of the table's characters, so the result must not
      // outlive them.
      line_.options.emplace_back(option.longName, "");
    } else if (next_ < arguments_.size()) {
      // Moving next_ on keeps read() from seeing the value again, and makes even "--" a value
      // here.
      line_.options.emplace_back(option.longName, arguments_[next_++]);
    } else {
      fail(optionValueMissingMessage(given));
    }
  }

  template <typename Matches>
  const KnownOption* find(Matches matches) const {
    for (const KnownOption& option : table_) {
      if (matches(option)) return &option;
    }
    return nullptr;
  }

  void fail(std::string message) {
    // Later messages are dropped: the first one stays.
    if (line_.error.empty()) line_.error = std::move(message);
  }

  const std::vector<std::string>& arguments_;
  const std::vector<KnownOption>& table_;
  size_t next_ = 0;
  CommandLine line_;
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments,
                             const std::vector<KnownOption>& table) {
  return Reader(arguments, table).read();
}
