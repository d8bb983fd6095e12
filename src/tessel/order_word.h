// Eight bytes of a text as one number that orders as the bytes do: sorting by it first and by
// the text only on a tie keeps most comparisons of long keys (paths, SHA-1s) to one integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel {

// The eight bytes from `at` (zeros past the end of the text).
inline std::uint64_t orderWord(std::string_view text, std::size_t at = 0) {
  std::uint64_t word = 0;
  for (std::size_t i = at; i < at + 8; ++i)
    word = word << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return word;
}

}  // namespace tessel
