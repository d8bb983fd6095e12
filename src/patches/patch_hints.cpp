/*
 * Writes and reads the text of the hints and looks up offers in them. Writing sorts and removes
 * duplicates first, so the order in which offers were added does not show. Reading checks size,
 * first line and last newline before it splits lines, and one malformed entry of a known kind
 * rejects the whole text.
 */
#include "patches/patch_hints.h"

#include <algorithm>
#include <charconv>

namespace patches {
namespace {

constexpr std::string_view magic = "blockvale-hints 1";

bool isSha1(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Accepts one spelling per value: "0" and "42", but not "", "007", "+1" or "1 ". The largest
// 64-bit value has 20 digits; a 20-digit number beyond it is caught by from_chars as out of range.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at every single space, so "a  b" gives "a", "" and "b", and stray spaces make an entry
// fail its word count. An empty line gives one empty word, so the result always has a first
// element.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= line.size()) {
    const std::size_t space = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return out;
}

template <typename T>
void sortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  // Whole entries are compared: two offers for the same pair with different sizes both stay.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The first match wins. In serialized order that is the smallest size offered for the pair, as
// size is compared last.
const PatchOffer* Hints::patch(std::string_view base, std::string_view target) const {
  for (const PatchOffer& p : patches) {
    if (p.base == base && p.target == target) return &p;
  }
  return nullptr;
}

const CopyOffer* Hints::zstdCopy(std::string_view sha1) const {
  for (const CopyOffer& c : zstdCopies) {
    if (c.sha1 == sha1) return &c;
  }
  return nullptr;
}

std::string serializeHints(Hints hints) {
  sortUnique(hints.patches);
  sortUnique(hints.zstdCopies);
  std::string out(magic);
  out += '\n';
  for (const PatchOffer& p : hints.patches) {
    out += "patch " + p.base + " " + p.target + " " + std::to_string(p.size) + "\n";
  }
  for (const CopyOffer& c : hints.zstdCopies) out += "zstd " + c.sha1 + " " + std::to_string(c.size) + "\n";
  return out;
}

std::optional<Hints> parseHints(std::string_view text, std::string& error) {
  if (text.size() > hintsLimit) {
    error = "is larger than " + std::to_string(hintsLimit) + " bytes";
    return std::nullopt;
  }
  // Comparing the newline too refuses a first line that merely begins with the magic. Past this
  // check the text is not empty, so back() is valid.
  if (text.substr(0, magic.size() + 1) != std::string(magic) + "\n") {
    error = "does not start with \"" + std::string(magic) + "\"";
    return std::nullopt;
  }
  if (text.back() != '\n') {
    error = "does not end with a whole line";
    return std::nullopt;
  }
  Hints hints;
  std::size_t lineNumber = 1;
  for (std::size_t at = magic.size() + 1; at < text.size();) {
    // Always finds a newline, since the text was checked to end with one.
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    const auto w = words(line);
    const auto bad = [&]() {
      error = "line " + std::to_string(lineNumber) + " is not a " + std::string(w[0]) + " entry";
      return std::nullopt;
    };
    if (w[0] == "patch") {
      const auto size = w.size() == 4 ? number(w[3]) : std::nullopt;
      if (!size || !isSha1(w[1]) || !isSha1(w[2])) return bad();
      hints.patches.push_back({std::string(w[1]), std::string(w[2]), *size});
    } else if (w[0] == "zstd") {
      const auto size = w.size() == 3 ? number(w[2]) : std::nullopt;
      if (!size || !isSha1(w[1])) return bad();
      hints.zstdCopies.push_back({std::string(w[1]), *size});
    }
  }
  return hints;
}

}  // namespace patches
