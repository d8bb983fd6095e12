// The command-line conventions of our tools: GNU long options (getopt_long), "--help" for
// the program and for each command on standard output with status 0, "--version", and
// usage errors that name the bad option or value on standard error with status 2.
// Failures of the work itself are status 1. Parsing uses getopt's process-wide state:
// main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr int success = 0;
inline constexpr int failure = 1;
inline constexpr int usage = 2;

struct Option {
  std::string name;       // the long name, without "--"
  std::string valueName;  // empty: a flag without a value
  std::string help;
  char shortName = 0;     // 0: no short form
  bool required = false;  // leaving it out is a usage error
};

struct Command {
  std::string program;                // as it is named in messages: "tessel release"
  std::string synopsis;               // what follows the program name in the usage line
  std::string summary;                // one sentence
  std::vector<Option> options;        // "--help" is added by the parser
  std::vector<std::string> operands;  // names of the positional arguments, all required
  std::string details;                // free text after the options; may be empty
};

class Arguments {
 public:
  bool has(std::string_view option) const { return values_.find(std::string(option)) != values_.end(); }
  // The option's value, or `fallback` when it was not given.
  std::string value(std::string_view option, std::string fallback = {}) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  friend struct Parser;
  std::map<std::string, std::string> values_;  // flags map to the empty text
  std::vector<std::string> operands_;
};

// What parsing decided: the arguments to run with, or the exit status to end with (after
// the help was printed, or a usage error was reported).
struct Parsed {
  std::optional<Arguments> arguments;
  int status = success;
};

// Parses argv[1..argc) against the command. REQUIRES: argv[0] is the command word.
Parsed parse(const Command& command, int argc, char** argv);

std::string helpText(const Command& command);

// "<program>: <message>" and a pointer to the help, on standard error; returns `usage`.
int usageError(const Command& command, std::string_view message);
// "<program>: <message>" on standard error; returns `failure`.
int fail(std::string_view program, std::string_view message);

// "<program> <build number> (commit <id>, built <time>)".
std::string versionText(std::string_view program);

// Value checks that name the option and the text given when they refuse it.
// "--lzma must be auto, always or never, not 'maybe'"
std::optional<std::string> oneOf(const Command& command, const Arguments& arguments, std::string_view option,
                                 const std::vector<std::string>& choices, std::string_view fallback, int& status);
// "--progress must be a whole number from 0 to 100, not '150'"
std::optional<unsigned long long> numberIn(const Command& command, const Arguments& arguments, std::string_view option,
                                           unsigned long long lowest, unsigned long long highest,
                                           unsigned long long fallback, int& status);

}  // namespace cli
