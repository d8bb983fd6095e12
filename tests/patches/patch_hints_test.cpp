#include <gtest/gtest.h>

#include "patches/patch_hints.h"

namespace {

const std::string a(40, 'a');
const std::string b(40, 'b');
const std::string c(40, 'c');

TEST(PatchHints, WrittenSortedOnceAndReadBack) {
  patches::Hints hints;
  hints.patches = {{b, c, 20}, {a, c, 10}, {b, c, 20}};
  hints.zstdCopies = {{c, 5}};
  const std::string text = patches::serializeHints(hints);
  EXPECT_EQ(text, "blockvale-hints 1\npatch " + a + " " + c + " 10\npatch " + b + " " + c + " 20\nzstd " + c + " 5\n");
  std::string error;
  const auto read = patches::parseHints(text, error);
  ASSERT_TRUE(read) << error;
  ASSERT_NE(read->patch(b, c), nullptr);
  EXPECT_EQ(read->patch(b, c)->size, 20u);
  EXPECT_EQ(read->patch(c, b), nullptr);
  ASSERT_NE(read->zstdCopy(c), nullptr);
  EXPECT_EQ(read->zstdCopy(c)->size, 5u);
  EXPECT_EQ(patches::serializeHints(*read), text);
}

TEST(PatchHints, OtherKindsOfLineAreSkipped) {
  std::string error;
  const auto read = patches::parseHints("blockvale-hints 1\nbsdiff x y\n\npatch " + a + " " + b + " 3\n", error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->patches.size(), 1u);
}

TEST(PatchHints, DamagedTextIsRefused) {
  const std::string head = "blockvale-hints 1\n";
  for (const std::string& text :
       {std::string(), std::string("blockvale-hints 2\n"), head + "patch " + a + " " + b + " 3",
        head + "patch " + a + " " + b + "\n", head + "patch " + a + " " + b + " 03\n",
        head + "patch " + a + " " + b + " -1\n", head + "patch " + a + " " + b + " 3 4\n",
        head + "patch " + a + "  " + b + " 3\n", head + "patch " + std::string(40, 'A') + " " + b + " 3\n",
        head + "zstd " + a + " 99999999999999999999999\n", head + "zstd ../x 3\n"}) {
    std::string error;
    EXPECT_FALSE(patches::parseHints(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_FALSE(patches::parseHints(head + std::string(patches::hintsLimit, '\n'), error));
}

}  // namespace
