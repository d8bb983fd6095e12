/*
 * Pins down the string helpers with small literal cases: comparison, ordering and hashing without
 * regard to case, then prefix test, trimming and splitting. The three case-insensitive functors
 * have to agree with one another, since hashed and ordered containers rely on that. The splitting
 * table fixes how empty tokens and quotes come out.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseInsensitive, EqualityIgnoresCaseButNotLength) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Row& r : {Row{"Abc", "aBC", true}, Row{"abc", "abcd", false}, Row{"", "", true}, Row{"abc", "abd", false},
                       Row{"\xc3\xa4", "\xc3\xa4", true}}) {
    EXPECT_EQ(util::compareNoCase(r.a, r.b), r.equal) << r.a << " / " << r.b;
    EXPECT_EQ(util::CaseInsensitiveCompare{}(r.a, r.b), r.equal) << r.a << " / " << r.b;
  }
}

TEST(CaseInsensitive, OrderingComparesLowerCasedBytes) {
  const util::CaseInsensitiveLess less;
  EXPECT_TRUE(less("abc", "ABD"));
  EXPECT_FALSE(less("ABD", "abc"));
  // Neither order is less, so an ordered container using this comparison treats ab and AB as one
  // key.
  EXPECT_FALSE(less("ab", "AB"));
  EXPECT_FALSE(less("AB", "ab"));
  EXPECT_TRUE(less("ab", "abc"));
  EXPECT_FALSE(less("abc", "ab"));
  EXPECT_FALSE(less("", ""));
}

TEST(CaseInsensitive, HashAgreesWithEquality) {
  const util::CaseInsensitiveHash hash;
  // Keys that compare equal must hash equally, or a hashed lookup would search the wrong bucket.
  EXPECT_EQ(hash("SHA1"), hash("sha1"));
  EXPECT_EQ(util::toLower("MiXeD 1!"), "mixed 1!");
  EXPECT_EQ(util::toUpper("MiXeD 1!"), "MIXED 1!");
}

TEST(StartsWith, IsCaseSensitivePrefixTest) {
  EXPECT_TRUE(util::startsWith("abc", ""));
  EXPECT_TRUE(util::startsWith("--workDir=/x", "--workDir"));
  EXPECT_FALSE(util::startsWith("ab", "abc"));
  EXPECT_FALSE(util::startsWith("Abc", "a"));
}

TEST(Trim, RemovesOuterAsciiWhiteSpaceOnly) {
  EXPECT_EQ(util::trim("  \tx y \r\n"), "x y");
  EXPECT_EQ(util::trim("     "), "");
  EXPECT_EQ(util::trim(""), "");
  EXPECT_EQ(util::trim("\v\fa\v\f"), "a");
  // Bytes of multi-byte characters are never white space.
  EXPECT_EQ(util::trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
}

TEST(SplitQuotedStrings, SplitsOnSpacesOutsideQuotes) {
  using V = std::vector<std::string>;
  struct Row {
    const char* input;
    V tokens;
  };
  // Each space outside quotes ends a token, so two in a row leave an empty one between them and
  // empty input gives one empty token. Quotes stay in the token, and an unclosed quote runs to the
  // end.
  for (const Row& r : {
           Row{"", V{""}},
           Row{"a  b", V{"a", "", "b"}},
           Row{"a ", V{"a", ""}},
           Row{"x\"y z", V{"x\"y z"}},
           Row{"a \"b c\" d", V{"a", "\"b c\"", "d"}},
           Row{"a\tb", V{"a\tb"}},
           Row{"-Xmx2G -Dfoo=\"bar baz\"", V{"-Xmx2G", "-Dfoo=\"bar baz\""}},
       }) {
    EXPECT_EQ(util::splitQuotedStrings(r.input), r.tokens) << r.input;
  }
}

}  // namespace
