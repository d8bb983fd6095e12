#include "util/utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

TEST(Utf, WellFormedTextRoundTrips) {
  for (const std::string s : {"", "plain",
                              "gr\xc3\xbc\xc3\x9f"
                              "e",
                              "\xe2\x82\xac", "\xf0\x9f\x8e\xae game"}) {
    EXPECT_EQ(brelin::platform::narrow(brelin::platform::widen(s)), s);
  }
}

TEST(Utf, CharactersBeyondTheBasicPlaneTakeTwoUnits) {
  const std::wstring wide = brelin::platform::widen("\xf0\x9f\x8e\xae");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(static_cast<unsigned>(wide[0]), 0xD83Cu);
  EXPECT_EQ(static_cast<unsigned>(wide[1]), 0xDFAEu);
}

TEST(Utf, ATrailingLeadSurrogateDoesNotReadPastTheEnd) {
  // Under AddressSanitizer a read past the end of the input would fail this test.
  const std::wstring wide(1, static_cast<wchar_t>(0xD800));
  EXPECT_FALSE(brelin::platform::narrow(wide).empty());
}

TEST(Utf, ACutOffSequenceDoesNotReadPastTheEnd) {
  // Under AddressSanitizer a read past the end of the input would fail this test. The input
  // is copied into a buffer of its own size, so any such read leaves the allocation.
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  for (const Case& c : {Case{"\xc3", L"\xFFFD"}, Case{"ab\xe2\x82", L"ab\xFFFD"}, Case{"\xf0\x9f\x8e", L"\xFFFD"},
                        Case{"x\xf0", L"x\xFFFD"}, Case{"\xe2\x82\xac\xe2", L"\x20AC\xFFFD"}}) {
    const auto copy = std::make_unique<char[]>(c.utf8.size());
    std::copy(c.utf8.begin(), c.utf8.end(), copy.get());
    EXPECT_EQ(brelin::platform::widen(std::string(copy.get(), c.utf8.size())), c.wide);
  }
}

}  // namespace
