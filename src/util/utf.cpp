#include "util/utf.h"

#include <utf8.h>

#include <cstdint>
#include <iterator>
#include <vector>

namespace brelin::platform {

std::string narrow(const std::wstring& wide) {
  std::u16string units;
  units.reserve(wide.size());
  for (wchar_t c : wide) units.push_back(static_cast<char16_t>(static_cast<std::uint32_t>(c) & 0xFFFF));
  // A final leading surrogate would make the unchecked converter read past the end.
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.back() = 0xFFFD;
  std::string out;
  utf8::unchecked::utf16to8(units.begin(), units.end(), std::back_inserter(out));
  return out;
}

namespace {

// The length of the input that holds whole sequences, as the unchecked converter counts
// them from their lead bytes (a byte that leads nothing counts as one).
std::size_t wholeSequences(const std::string& utf8) {
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 1;
    if (length > utf8.size() - at) break;
    at += length;
  }
  return at;
}

}  // namespace

std::wstring widen(const std::string& utf8) {
  // A sequence cut off at the end would make the unchecked converter read past it.
  const std::size_t whole = wholeSequences(utf8);
  std::u16string units;
  utf8::unchecked::utf8to16(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(whole), std::back_inserter(units));
  if (whole < utf8.size()) units.push_back(0xFFFD);
  return std::wstring(units.begin(), units.end());
}

}  // namespace brelin::platform
