/*
 * Parses a tool's command line and words its help, version and error messages. parse() builds a
 * Parser, whose run() turns the option list into getopt_long's tables, collects values and
 * operands, and keeps the first error; parse() then answers with help, a usage error or the
 * arguments. oneOf and numberIn check values afterwards and report a bad one through usageError.
 * The scan works on getopt's global variables, so two parses must not overlap.
 */
#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <iostream>

#include "config/build_config.h"
#include "printable.h"

namespace cli {
namespace {

// Lies above the range of a char, so an option's index added to it cannot collide with a short
// letter.
constexpr int firstLongOnly = 256;  // getopt values of options without a short form

std::string optionLabel(const Option& o) {
  return o.valueName.empty() ? "--" + o.name : "--" + o.name + " " + o.valueName;
}

}  // namespace

// A flag that was given yields its stored empty text, not the fallback; use has() to ask about
// flags.
std::string Arguments::value(std::string_view option, std::string fallback) const {
  const auto it = values_.find(std::string(option));
  return it == values_.end() ? fallback : it->second;
}

// Turns getopt_long's answers into Arguments, or into the first usage error met.
struct Parser {
  const Command& command;
  std::vector<Option> options;  // the command's, and --help
  Arguments arguments;
  std::string error;
  bool help = false;

  // Works on a copy of the options, with help added last, so the command's own options keep their
  // indexes.
  explicit Parser(const Command& c) : command(c), options(c.options) {
    options.push_back({"help", "", "show this help and exit", 'h'});
  }

  // Keeps the first message and drops later ones, so the order of the checks in run() decides
  // which error the user sees.
  void refuse(std::string message) {
    if (error.empty()) error = std::move(message);
  }

  // The option a getopt value stands for, or null.
  const Option* byValue(int value) const {
    // The inverse of the value chosen in run(): a short letter, or 256 plus the index, so the
    // third option without a letter is 258. It also resolves optopt, which getopt sets to the same
    // values.
    for (std::size_t i = 0; i < options.size(); ++i) {
      if ((options[i].shortName != 0 && value == options[i].shortName) ||
          value == firstLongOnly + static_cast<int>(i)) {
        return &options[i];
      }
    }
    return nullptr;
  }

  const Option* byName(std::string_view name) const {
    for (const Option& o : options) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

  // Tells a flag given a value apart from an unknown option. For --help=1 the equals sign is at 6,
  // so substr(2, 4) yields help, a flag, and the message says it takes no value.
  void unknown(const char* word) {
    const std::string text = word != nullptr ? word : "";
    if (text.rfind("--", 0) == 0) {
      const std::size_t equals = text.find('=');
      const Option* o = byName(text.substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
      if (o != nullptr && equals != std::string::npos && o->valueName.empty()) {
        refuse("--" + o->name + " takes no value");
        return;
      }
    }
    refuse("unknown option " + quoted(text));
  }

  void run(int argc, char** argv) {
    // The table points into the names held by options, so that vector must not change during the
    // scan.
    std::vector<option> table;
    std::string shorts = ":";  // ':' first: a missing value is reported as ':', not '?'
    for (std::size_t i = 0; i < options.size(); ++i) {
      const Option& o = options[i];
      const int value = o.shortName != 0 ? o.shortName : firstLongOnly + static_cast<int>(i);
      table.push_back({o.name.c_str(), o.valueName.empty() ? no_argument : required_argument, nullptr, value});
      if (o.shortName != 0) {
        shorts += o.shortName;
        if (!o.valueName.empty()) shorts += ':';
      }
    }
    // getopt_long finds the end of the table by this zeroed entry.
    table.push_back({nullptr, 0, nullptr, 0});

    // Silences getopt's own messages; refuse() words them instead.
    opterr = 0;
    optind = 0;  // glibc: start a fresh scan
    for (;;) {
      const int c = getopt_long(argc, argv, shorts.c_str(), table.data(), nullptr);
      if (c == -1) break;
      if (c == '?') {
        // For an unknown short option optopt holds its letter. It is 0 for an unknown long option,
        // and a known value for a flag given a value; in those cases the word just scanned is
        // looked at instead.
        if (optopt != 0 && byValue(optopt) == nullptr) {
          refuse("unknown option " + quoted(std::string("-") + static_cast<char>(optopt)));
        } else {
          unknown(optind >= 1 && optind <= argc ? argv[optind - 1] : nullptr);
        }
        continue;
      }
      if (c == ':') {
        const Option* o = byValue(optopt);
        refuse(o != nullptr ? "--" + o->name + " needs a value (" + optionLabel(*o) + ")" : "an option needs a value");
        continue;
      }
      const Option* o = byValue(c);
      if (o == nullptr) continue;
      if (o->name == "help") {
        help = true;
        continue;
      }
      // emplace leaves an existing entry alone and reports false, which is how a repeated option
      // is noticed. optarg is null for a flag.
      if (!arguments.values_.emplace(o->name, optarg != nullptr ? optarg : "").second) {
        refuse("--" + o->name + " is given twice");
      }
    }
    for (const Option& o : command.options) {
      if (o.required && !arguments.has(o.name)) refuse("--" + o.name + " is required");
    }
    // By default glibc's getopt_long moves operands behind the options, so what is left from
    // optind on is the operands, even if they were typed first.
    for (int i = optind; i < argc; ++i) arguments.operands_.emplace_back(argv[i]);
    const std::size_t wanted = command.operands.size();
    const std::size_t given = arguments.operands_.size();
    if (given < wanted) {
      // The count given is also the index of the first missing name: with one of two operands
      // present, operands[1] is named.
      refuse("missing " + command.operands[given]);
    } else if (given > wanted) {
      refuse("unexpected argument " + quoted(arguments.operands_[wanted]));
    }
  }
};

Parsed parse(const Command& command, int argc, char** argv) {
  Parser parser(command);
  parser.run(argc, argv);
  // Checked before the error, so --help works even when required options or operands are absent.
  if (parser.help) {
    std::cout << helpText(command);
    return {std::nullopt, success};
  }
  if (!parser.error.empty()) return {std::nullopt, usageError(command, parser.error)};
  return {std::move(parser.arguments), success};
}

std::string helpText(const Command& command) {
  std::string out = "Usage: " + command.program + (command.synopsis.empty() ? "" : " " + command.synopsis) + "\n" +
                    command.summary + "\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option& o : command.options) {
    // Four spaces stand in for a short form such as "-h, ", which keeps the long names aligned.
    rows.emplace_back((o.shortName != 0 ? std::string("-") + o.shortName + ", " : "    ") + optionLabel(o), o.help);
  }
  rows.emplace_back("-h, --help", "show this help and exit");
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  out += "\nOptions:\n";
  // Pads to the widest label plus two: with a width of 14, the 10 characters of "-h, --help" get 6
  // spaces.
  for (const auto& [label, help] : rows) out += "  " + label + std::string(width - label.size() + 2, ' ') + help + "\n";
  if (!command.details.empty()) out += "\n" + command.details + (command.details.back() == '\n' ? "" : "\n");
  return out;
}

int usageError(const Command& command, std::string_view message) {
  std::cerr << command.program << ": " << message << "\nTry '" << command.program << " --help'.\n";
  return usage;
}

int fail(std::string_view program, std::string_view message) {
  std::cerr << program << ": " << message << "\n";
  return failure;
}

std::string versionText(std::string_view program) {
  // An id shorter than 12 characters is kept whole, as substr stops at the end.
  return std::string(program) + " " + BuildConfig.version + " (commit " + BuildConfig.commitId.substr(0, 12) +
         ", built " + BuildConfig.buildTime + ")";
}

std::optional<std::string> oneOf(const Command& command, const Arguments& arguments, std::string_view option,
                                 const std::vector<std::string>& choices, std::string_view fallback, int& status) {
  // The fallback goes through the same check as given text, so it must itself be one of the
  // choices. status is written only on refusal.
  const std::string text = arguments.value(option, std::string(fallback));
  if (std::find(choices.begin(), choices.end(), text) != choices.end()) return text;
  std::string list;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // Three choices read "auto, always or never": nothing before the first, a comma before the
    // second, "or" before the last.
    list += (i == 0 ? "" : (i + 1 == choices.size() ? " or " : ", ")) + choices[i];
  }
  status = usageError(command, "--" + std::string(option) + " must be " + list + ", not " + quoted(text));
  return std::nullopt;
}

std::optional<unsigned long long> numberIn(const Command& command, const Arguments& arguments, std::string_view option,
                                           unsigned long long lowest, unsigned long long highest,
                                           unsigned long long fallback, int& status) {
  // The fallback is returned without a range check, so it may lie outside lowest to highest.
  if (!arguments.has(option)) return fallback;
  const std::string text = arguments.value(option);
  unsigned long long n = 0;
  // 20 digits are enough for the largest 64-bit number; longer text is refused even if it is only
  // leading zeros.
  bool ok = !text.empty() && text.size() <= 20;
  for (const char c : text) {
    // Tests for overflow before multiplying. With 64 bits, 1844674407370955161 may still take a
    // final 5, but a 6 lowers the limit to 1844674407370955160 and is refused.
    if (c < '0' || c > '9' || n > (~0ULL - static_cast<unsigned>(c - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (ok && n >= lowest && n <= highest) return n;
  status = usageError(command, "--" + std::string(option) + " must be a whole number from " + std::to_string(lowest) +
                                   " to " + std::to_string(highest) + ", not " + quoted(text));
  return std::nullopt;
}

}  // namespace cli
