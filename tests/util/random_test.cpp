#include "util/random.h"

#include <gtest/gtest.h>

#include <set>

namespace {

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(GenerateHex, GivesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(util::generateHex(0), "");
  for (unsigned n : {1u, 3u, 16u, 100u}) {
    const std::string hex = util::generateHex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_TRUE(isLowerHex(hex)) << hex;
  }
  EXPECT_EQ(util::createHexId().size(), 32u);
}

TEST(GenerateHex, SmallBytesKeepTheirLeadingZero) {
  // Over 4000 draws a byte below 16 appears with near certainty; each must still give two
  // digits, which the length check above would miss if only the string total were odd.
  bool sawLeadingZero = false;
  for (int i = 0; i < 4000 && !sawLeadingZero; ++i) {
    const std::string hex = util::generateHex(1);
    ASSERT_EQ(hex.size(), 2u);
    sawLeadingZero = hex[0] == '0';
  }
  EXPECT_TRUE(sawLeadingZero);
}

TEST(GenerateHex, IdentifiersDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(util::createHexId());
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
