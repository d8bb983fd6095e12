/*
 * Runs a table of inputs through escapeControl in both its modes and through needsEscaping, then
 * tries hasControlCharacter on short names. The table mixes ASCII and C1 controls, line
 * separators, whole UTF-8 characters and malformed bytes. Escaped output is fed back in and must
 * need no further escaping.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

namespace {

TEST(Escape, ControlCharactersAreEscapedAndTextIsKept) {
  struct Case {
    std::string in;
    std::string out;
    // Expected when the second argument is true: a line feed stays as it is, while a carriage
    // return is still escaped.
    std::string outKeepingLines;
  };
  const Case cases[] = {
      {"plain text, / and \\ and 'quotes'", "plain text, / and \\ and 'quotes'", "plain text, / and \\ and 'quotes'"},
      {"two\nlines\r\n", "two\\nlines\\r\\n", "two\nlines\\r\n"},
      {"tab\there", "tab\\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte", "nul\\x00byte"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 \\u009b2J \\u0085", "c1 \\u009b2J \\u0085"},
      {"sep\xe2\x80\xa8here\xe2\x80\xa9", "sep\\u2028here\\u2029", "sep\\u2028here\\u2029"},
      {"bad \x9b \xff \xc0\x80 \xed\xa0\x80 \xe2\x82", "bad \\x9b \\xff \\xc0\\x80 \\xed\\xa0\\x80 \\xe2\\x82",
       "bad \\x9b \\xff \\xc0\\x80 \\xed\\xa0\\x80 \\xe2\\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::escapeControl(c.in), c.out) << c.out;
    EXPECT_EQ(util::escapeControl(c.in, true), c.outKeepingLines) << c.out;
    // needsEscaping answers for the strict mode, in which a line feed counts too.
    EXPECT_EQ(util::needsEscaping(c.in), c.in != c.out) << c.out;
    EXPECT_FALSE(util::needsEscaping(util::escapeControl(c.in))) << "escaping twice changes nothing: " << c.out;
  }
}

TEST(Escape, ControlCharactersInNames) {
  EXPECT_FALSE(util::hasControlCharacter("a b/c\xc3\xa9"));
  // The explicit length 3 keeps the NUL and the b; a plain literal would end after the a.
  for (const std::string& bad :
       {std::string("a\0b", 3), std::string("a\nb"), std::string("\x1b"), std::string("\x7f")}) {
    EXPECT_TRUE(util::hasControlCharacter(bad));
  }
}

}  // namespace
