#include "launch/credits.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <curl/curl.h>
#include <sodium.h>
#include <zstd.h>

#include <set>
#include <sstream>

namespace {

TEST(Credits, ListTheLibrariesReallyBuiltIn) {
  const Credits& credits = getCredits();
  std::set<std::string> names;
  for (const LicenseInfo& l : credits.libraries) {
    EXPECT_TRUE(names.insert(l.name).second) << "duplicate " << l.name;
    EXPECT_FALSE(l.version.empty()) << l.name;
    EXPECT_TRUE(l.url.starts_with("https://")) << l.name;
    EXPECT_GT(l.license.size(), 200u) << l.name;
  }
  // Exactly what the programs link or contain: no library that no source uses.
  EXPECT_EQ(names, (std::set<std::string>{"libcurl", "OpenSSL", "zlib", "JsonCpp", "LZMA SDK", "libsodium", "UTF8-CPP",
                                          "Zstandard", "GTK"}));
  auto find = [&](const std::string& name) {
    for (const LicenseInfo& l : credits.libraries) {
      if (l.name == name) return l;
    }
    return LicenseInfo{};
  };
  EXPECT_EQ(find("libcurl").version, curl_version_info(CURLVERSION_NOW)->version);
  EXPECT_EQ(find("libsodium").version, sodium_version_string());
  EXPECT_EQ(find("LZMA SDK").version, "9.22 beta");
  EXPECT_EQ(find("Zstandard").version, ZSTD_versionString());
  EXPECT_EQ(find("GTK").version.substr(0, 2), "3.");
  EXPECT_NE(find("libcurl").license.find("Upstream-Name: curl"), std::string::npos);
}

TEST(Credits, SerialisedFormIsOneKeyWithSortedEntryKeys) {
  const std::string text = getSerializedCredits();
  Json::Value v;
  std::istringstream in(text);
  // Asserts rather than expects, because the checks below need a parsed value.
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr));
  EXPECT_EQ(v.getMemberNames(), std::vector<std::string>{"libraries"});
  EXPECT_EQ(v["libraries"].size(), getCredits().libraries.size());
  EXPECT_EQ(v["libraries"][0].getMemberNames(), (std::vector<std::string>{"license", "name", "url", "version"}));
  EXPECT_NE(text.find("\n\t"), std::string::npos);
}

TEST(Credits, MergeAppendsOnlyNewNameAndVersionPairs) {
  const std::size_t before = getCredits().libraries.size();
  std::string zlib;
  for (const LicenseInfo& l : getCredits().libraries) {
    if (l.name == "zlib") zlib = l.version;
  }
  // Uses the listed zlib version so that the pair already exists.
  mergeCredits(("{\"libraries\": [{\"name\": \"zlib\", \"version\": \"" + zlib + "\"}]}").c_str());
  EXPECT_EQ(getCredits().libraries.size(), before);
  // The first entry is new and gets appended; the second then matches it, so the list grows by
  // one.
  mergeCredits(R"({"libraries": [{"name": "zlib", "version": "0.9"}, {"name": "zlib", "version": "0.9"}]})");
  EXPECT_EQ(getCredits().libraries.size(), before + 1);
  EXPECT_EQ(getCredits().libraries.back().version, "0.9");
  // Empty, malformed and null input must leave the list unchanged without throwing.
  mergeCredits("");
  mergeCredits("{ not json");
  mergeCredits(nullptr);
  EXPECT_EQ(getCredits().libraries.size(), before + 1);
}

}  // namespace
