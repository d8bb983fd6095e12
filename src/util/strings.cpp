/*
 * Converts, compares, trims and splits text byte by byte. Whole-string conversion goes through one
 * shared locale facet, and the hash is taken over the lower-cased text. The comparisons fold
 * single bytes with the C library's functions instead, so they build no converted copies.
 */
#include "util/strings.h"

#include <cctype>
#include <functional>
#include <locale>

namespace util {
namespace {

// The mapping is that of "en_US.UTF8" where the system has it; elsewhere the classic
// locale, which maps ASCII letters the same way. Built once: constructing a named locale
// costs far more than the conversion itself.
const std::ctype<char>& caseFacet() {
  static const std::locale locale = [] {
    try {
      return std::locale("en_US.UTF8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  // The reference stays valid because the static locale above keeps its facet alive.
  static const auto& facet = std::use_facet<std::ctype<char>>(locale);
  return facet;
}

int upperByte(char c) { return std::toupper(static_cast<int>(c)); }
int lowerByte(char c) { return std::tolower(static_cast<int>(c)); }

}  // namespace

std::string toLower(std::string_view s) {
  std::string out(s);
  const auto& facet = caseFacet();
  for (char& c : out) c = facet.tolower(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  const auto& facet = caseFacet();
  for (char& c : out) c = facet.toupper(c);
  return out;
}

bool compareNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upperByte(a[i]) != upperByte(b[i])) return false;
  }
  return true;
}

std::size_t CaseInsensitiveHash::operator()(std::string_view s) const { return std::hash<std::string>{}(toLower(s)); }

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  for (std::size_t i = 0;; ++i) {
    // Testing b's end first makes equal strings compare as not less, as ordered containers
    // require. "ab" against "ABC" reaches a's end at i = 2 and orders first.
    if (i == b.size()) return false;
    if (i == a.size()) return true;
    const int la = lowerByte(a[i]);
    const int lb = lowerByte(b[i]);
    if (la < lb) return true;
    if (lb < la) return false;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string trim(std::string_view s) {
  auto isSpace = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are never white space here, so no part of a UTF-8 character is trimmed
    // off.
    return u < 0x80 && std::isspace(u);
  };
  std::size_t first = 0;
  while (first < s.size() && isSpace(s[first])) ++first;
  if (first == s.size()) return {};
  std::size_t last = s.size();
  while (last > first && isSpace(s[last - 1])) --last;
  return std::string(s.substr(first, last - first));
}

std::vector<std::string> splitQuotedStrings(std::string_view s) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false;
  for (char c : s) {
    // The text a "b c"  d, with two spaces before the d, gives a, "b c", an empty token and d.
    // After an unclosed quote the rest is one token.
    if (c == ' ' && !quoted) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next token.
      current.clear();
      continue;
    }
    current.push_back(c);
    if (c == '"') quoted = !quoted;
  }
  // The last token has no space after it to end it; this also gives empty text its one token.
  tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace util
