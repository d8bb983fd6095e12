/*
 * Pins the hex codec from both sides: encoding writes lower case, decoding takes either case, and
 * malformed text gives an empty optional instead of a partial result.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

TEST(Hex, BytesRoundTripThroughLowerCaseDigits) {
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ(util::toHex(bytes), "00017f80abff");
  EXPECT_EQ(util::fromHex("00017F80abFF"), bytes);
  EXPECT_EQ(util::toHex(std::string_view()), "");
  EXPECT_EQ(util::fromHex(""), std::string());
}

TEST(Hex, AnythingButPairsOfDigitsIsRefused) {
  for (const char* bad : {"0", "abc", "0g", "00 11", " 00", "00\n", "0x00"}) {
    EXPECT_FALSE(util::fromHex(bad).has_value()) << bad;
  }
}
