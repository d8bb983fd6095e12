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

std::wstring widen(const std::string& utf8) {
  std::u16string units;
  utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(units));
  return std::wstring(units.begin(), units.end());
}

}  // namespace brelin::platform
