/*
 * Walks text one ASCII byte or UTF-8 sequence at a time and writes control characters as visible
 * escapes. The test and the rewriting step through the text by the same classification, so text
 * that passes the test is copied unchanged. Bytes that form no valid sequence count as needing an
 * escape.
 */
#include "util/escape.h"

#include <cstdint>

namespace util {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // The second byte's range narrows for four leads: E0 80 would be overlong, ED A0 a surrogate,
    // F0 80 overlong and F4 90 past U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, since a sequence may be cut off by the end
  // of the text.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// C1 controls (U+0080 to U+009F), and the line and paragraph separators that some viewers
// break lines at.
bool isControlSequence(std::string_view text, std::size_t i, std::size_t n) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // Relies on sequenceLength having accepted the sequence, so the second byte is at least 0x80.
  if (n == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
  return n == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

bool isControlByte(unsigned char c, bool keepLineBreaks) {
  return (c < 0x20 && !(keepLineBreaks && c == '\n')) || c == 0x7F;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += prefix;
  // Highest digit first: 0x1b with two digits gives "1" at shift 4, then "b" at shift 0.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

}  // namespace

bool needsEscaping(std::string_view text, bool keepLineBreaks) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (isControlByte(c, keepLineBreaks)) return true;
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(text, i);
    if (n == 0 || isControlSequence(text, i, n)) return true;
    i += n;
  }
  return false;
}

std::string escapeControl(std::string_view text, bool keepLineBreaks) {
  if (!needsEscaping(text, keepLineBreaks)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!isControlByte(c, keepLineBreaks)) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        // Reached only when line breaks are not kept; otherwise isControlByte has let the byte
        // through above.
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        appendHex(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(text, i);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      // Only the one bad byte is consumed, so a valid character right after it is still recognised
      // and kept.
      ++i;
    } else if (isControlSequence(text, i, n)) {
      const std::uint32_t cp = n == 2 ? (static_cast<std::uint32_t>(c & 0x1F) << 6) | (text[i + 1] & 0x3F)
                                      : 0x2028u + (static_cast<unsigned char>(text[i + 2]) - 0xA8u);
      appendHex(out, "\\u", cp, 4);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool hasControlCharacter(std::string_view text) {
  for (const char ch : text) {
    if (isControlByte(static_cast<unsigned char>(ch), false)) return true;
  }
  return false;
}

}  // namespace util
