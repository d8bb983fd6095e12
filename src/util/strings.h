// Byte-wise case conversion, case-insensitive comparison, trimming and splitting.
// Case handling is per byte (no UTF-8 aware mapping). Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Equal ignoring case; strings of different length are never equal.
bool compareNoCase(std::string_view a, std::string_view b);

struct CaseInsensitiveHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};

struct CaseInsensitiveCompare {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compareNoCase(a, b); }
};

// Lexicographic order of the lower-cased bytes; a proper prefix orders first.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Case-sensitive prefix test; an empty prefix always matches.
bool startsWith(std::string_view s, std::string_view prefix);

// Removes leading and trailing ASCII white space; inner white space stays.
std::string trim(std::string_view s);

// Splits on single spaces outside double quotes. Quotes stay in the tokens, consecutive
// spaces give empty tokens, and the empty text gives one empty token.
std::vector<std::string> splitQuotedStrings(std::string_view s);

}  // namespace util
