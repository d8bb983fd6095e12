/*
 * Checks a table that maps a content to the sources it can be had from, kept sorted by content
 * and, within one content, by size and then kind. The same sources go in once through insert, in
 * mixed order, and once through append, already sorted, and both tables must print the same text.
 * Lookups are then tried with keys that are there and keys that are not.
 */
#include "tessel/source_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tessel::CompressionType;
using tessel::source_entry;
using tessel::source_table;

// The table as text: one line per source, in the table's order.
std::string describe(const source_table& table) {
  std::ostringstream out;
  for (const auto& [content, sources] : table) {
    for (const tessel::source_view& s : sources) {
      out << content << " " << s.kind << " " << static_cast<int>(s.compression) << " " << s.sha1 << " " << s.url << " "
          << s.size << "\n";
    }
  }
  return out.str();
}

struct Added {
  std::string content;
  source_entry source;
};

TEST(SourceTable, InsertedInAnyOrderReadsAsAppendedInOrder) {
  // Ties of size and kind: the first one added stays.
  const std::vector<Added> added = {
      {"bb", {2, CompressionType::Raw, "bb", "https://cdn/bb", 30}},
      {"aa", {2, CompressionType::Lzma, "z1", "https://cdn/aa.lzma", 10}},
      {"aa", {2, CompressionType::Raw, "aa", "https://cdn/aa", 20}},
      {"cc", {2, CompressionType::Raw, "cc", "https://cdn/cc", 5}},
      {"aa", {2, CompressionType::Unknown, "z2", "https://cdn/aa.other", 10}},  // as cheap as the LZMA copy
      {"aa", {1, CompressionType::Raw, "", "", 20}},                            // a smaller kind, as large
      {"b", {2, CompressionType::Raw, "b", "https://cdn/b", 1}},
  };
  source_table inserted;
  for (const Added& a : added) inserted.insert(a.content, a.source);

  source_table appended;
  // The indexes put `added` in table order: aa with sizes 10, 20 (kind 1) and 20 (kind 2), then b,
  // bb and cc. Index 4 is left out because insert drops it: its size 10 and kind 2 equal those of
  // index 1, which came first.
  for (const std::size_t i : {1, 5, 2, 6, 0, 3}) appended.append(added[i].content, added[i].source);
  EXPECT_EQ(describe(inserted), describe(appended));
  EXPECT_EQ(describe(inserted),
            "aa 2 1 z1 https://cdn/aa.lzma 10\n"
            "aa 1 0   20\n"
            "aa 2 0 aa https://cdn/aa 20\n"
            "b 2 0 b https://cdn/b 1\n"
            "bb 2 0 bb https://cdn/bb 30\n"
            "cc 2 0 cc https://cdn/cc 5\n");
  // Counts contents, not sources: the six lines above belong to aa, b, bb and cc.
  EXPECT_EQ(inserted.size(), 4u);
}

TEST(SourceTable, LookupsFindOnlyWhatIsThere) {
  source_table table;
  for (const char* content : {"20", "40", "30"}) {
    table.insert(content, source_entry{2, CompressionType::Raw, content, "u", 1});
  }
  EXPECT_EQ(table.find("30")->first, "30");
  EXPECT_EQ(table.find("30")->second.begin()->sha1, "30");
  // Keys before, between and after the stored ones; "4" is the start of "40" and "400" goes on
  // from it, so a match on shared first bytes would be caught.
  for (const char* absent : {"", "10", "25", "4", "400", "50"}) EXPECT_EQ(table.find(absent), table.end()) << absent;
  EXPECT_EQ(table.lower_bound("25")->first, "30");
  EXPECT_EQ(table.lower_bound("50"), table.end());
  EXPECT_EQ(table.at("40").size(), 1u);
  EXPECT_THROW(table.at("10"), std::out_of_range);
  EXPECT_EQ(source_table().find("20"), source_table().end());
}

}  // namespace
