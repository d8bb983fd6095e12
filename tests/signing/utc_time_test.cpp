/*
 * Checks that the parser and the formatter share a single text form of UTC time, down to the
 * epoch, and that near misses of it give no value.
 */
#include "signing/utc_time.h"

#include <gtest/gtest.h>

TEST(UtcTime, OneFormIsReadAndWritten) {
  using namespace std::chrono;
  const auto time = signing::parseUtcTime("2024-02-29T23:59:58Z");
  ASSERT_TRUE(time);
  EXPECT_EQ(*time, sys_days(2024y / February / 29) + 23h + 59min + 58s);
  EXPECT_EQ(signing::formatUtcTime(*time), "2024-02-29T23:59:58Z");
  EXPECT_EQ(signing::parseUtcTime("1970-01-01T00:00:00Z")->time_since_epoch().count(), 0);
  // Each text fails for its own reason: 2023 has no 29 February, and "+024" fills four characters
  // but is not four digits.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00",
        "2024-1-01T00:00:00Z", "+024-01-01T00:00:00Z", "2024-01-01T00:00:00z", ""}) {
    EXPECT_FALSE(signing::parseUtcTime(bad)) << bad;
  }
}
