// The publisher's pure parts, as tables: the URLs it accepts, where URLs point in the tree,
// which links a release may carry, which releases a prune keeps, and text made printable.
#include <gtest/gtest.h>

#include "dist_tree.h"
#include "folder_scan.h"
#include "printable.h"
#include "prune_releases.h"
#include "publisher.h"
#include "util/escape.h"

namespace {

using publisher::fs::path;

TEST(PublisherUrls, AcceptsWebAddressesOnly) {
  struct Row {
    const char* text;
    const char* origin;  // null: refused
    const char* pathText;
    const char* why;
  };
  const Row rows[] = {
      {"https://cdn.example.com", "https://cdn.example.com", "", nullptr},
      {"HTTP://CDN.Example.com/A/b/", "http://cdn.example.com", "/A/b", nullptr},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", "/x", nullptr},
      {"http://[::1]:8080/x", "http://[::1]:8080", "/x", nullptr},
      {"http://[::1]/", "http://[::1]", "", nullptr},
      {"https://example.com:/x", "https://example.com", "/x", nullptr},
      {"not a url", nullptr, nullptr, "is not a URL (libcurl: "},
      {"ftp://example.com/x", nullptr, nullptr, "must be an http or https URL"},
      {"https://", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://user:pw@example.com", nullptr, nullptr, "must not hold a user name or password"},
      {"https://@example.com", nullptr, nullptr, "must not hold a user name or password"},
      {"https://example.com:0", nullptr, nullptr, "has a malformed port"},
      {"https://example.com:65536", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://example.com:8a", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://exa mple.com", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://[::1", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://example.com/a b", nullptr, nullptr, "is not a URL (libcurl: "},
      {"https://example.com/a\nb", nullptr, nullptr, "has a control character or a byte that is not UTF-8"},
      {"https://example.com/\xff", nullptr, nullptr, "has a control character or a byte that is not UTF-8"},
      {"https://example.com/a?x=1", nullptr, nullptr, "must not have a query or fragment"},
      {"https://example.com/a#top", nullptr, nullptr, "must not have a query or fragment"},
  };
  for (const Row& row : rows) {
    std::string why;
    const auto url = publisher::parseWebUrl(row.text, why);
    if (row.origin == nullptr) {
      EXPECT_FALSE(url) << row.text;
      // rfind from position 0 can match only at the very start, so this asks whether the reason
      // begins with the expected words.
      EXPECT_EQ(why.rfind(row.why, 0), 0u) << row.text << ": " << why;  // libcurl's own words follow
    } else {
      // The lines below dereference url, so a refusal has to end the test here.
      ASSERT_TRUE(url) << row.text << ": " << why;
      EXPECT_EQ(url->origin, row.origin) << row.text;
      EXPECT_EQ(url->path, row.pathText) << row.text;
    }
  }
}

TEST(PublisherUrls, BelowABase) {
  struct Row {
    const char* base;
    const char* url;
    const char* rest;  // null: not below
  };
  const Row rows[] = {
      {"https://h", "https://h/manifests/x.json", "manifests/x.json"},
      {"https://h/cdn/", "https://H/cdn/manifests/x.json", "manifests/x.json"},
      {"https://h/cdn", "https://h/cdnx/manifests/x.json", nullptr},
      {"https://h/cdn", "https://h/cdn", nullptr},
      {"https://h", "http://h/manifests/x.json", nullptr},
      {"https://h", "https://h:444/manifests/x.json", nullptr},
      {"https://h", "https://other/manifests/x.json", nullptr},
  };
  for (const Row& row : rows) {
    std::string why;
    // Both results are dereferenced unchecked, so a row may hold only addresses that parseWebUrl
    // accepts.
    const auto rest = publisher::below(*publisher::parseWebUrl(row.base, why), *publisher::parseWebUrl(row.url, why));
    if (row.rest == nullptr) {
      EXPECT_FALSE(rest) << row.base << " " << row.url;
    } else {
      EXPECT_EQ(rest.value_or("(none)"), row.rest) << row.base << " " << row.url;
    }
  }
}

// The last two parts of the URL decide: a prefix the tree is served under falls away, the folder
// has to be one of the tree's, and the name must be neither empty nor "..".
TEST(PublisherTree, UrlsMapToTheTreesFolders) {
  struct Row {
    const char* url;
    const char* file;  // null: not a file of the tree
  };
  const Row rows[] = {
      {"https://cdn/blobs/abc", "blobs/abc"},
      {"https://cdn/prefix/deeper/blobs/abc.lzma", "blobs/abc.lzma"},
      {"http://h:1/manifests/x.json", "manifests/x.json"},
      {"http://h/other/x.json", nullptr},
      {"http://h/blobs/", nullptr},
      {"http://h/blobs/..", nullptr},
      {"blobs", nullptr},
  };
  for (const Row& row : rows) {
    const auto file = publisher::treeFileOfUrl(row.url);
    if (row.file == nullptr) {
      EXPECT_FALSE(file) << row.url;
    } else {
      EXPECT_EQ(file.value_or("(none)"), row.file) << row.url;
    }
  }
  // A temporary name ends in ".tmp-" and 16 lower-case hex digits; 15 digits or capitals make it
  // an ordinary name.
  EXPECT_TRUE(publisher::isTemporaryName("linux.json.tmp-0123456789abcdef"));
  EXPECT_FALSE(publisher::isTemporaryName("linux.json.tmp-0123456789abcde"));
  EXPECT_FALSE(publisher::isTemporaryName("linux.json.tmp-0123456789ABCDEF"));
  EXPECT_FALSE(publisher::isTemporaryName("linux.json"));
}

TEST(ReleaseFolderScan, LinksStayInsideTheFolder) {
  // A target counts from the folder that holds its link: a/sibling leads to b/file, and a/up to
  // the release folder itself, which is still inside.
  const std::map<path, path> links{
      {path::fromUnixyPath("top"), path::fromUnixyPath("a/file")},
      {path::fromUnixyPath("a/up"), path::fromUnixyPath("..")},
      {path::fromUnixyPath("a/sibling"), path::fromUnixyPath("../b/file")},
      {path::fromUnixyPath("out"), path::fromUnixyPath("../elsewhere")},
      {path::fromUnixyPath("a/b/out"), path::fromUnixyPath("../../../x")},
      {path::fromUnixyPath("absolute"), path::fromUnixyPath("/etc/passwd")},
      // Each step stays inside, but through a/up the whole leads above the folder.
      {path::fromUnixyPath("through"), path::fromUnixyPath("a/up/../x")},
      {path::fromUnixyPath("a/deep"), path::fromUnixyPath("b/c")},
      {path::fromUnixyPath("down"), path::fromUnixyPath("a/deep/../../x")},
      {path::fromUnixyPath("loop1"), path::fromUnixyPath("loop2")},
      {path::fromUnixyPath("loop2"), path::fromUnixyPath("loop1/x")},
      {path::fromUnixyPath("empty"), path()},
  };
  struct Row {
    const char* link;
    const char* problem;  // empty: fine
  };
  // Traced through the map, "down" goes by a/deep to a/b/c, takes two steps up to a, and ends at
  // a/x, inside. "through" goes by a/up to the folder itself, so the next ".." is already outside.
  // The loop grows with each turn (loop1/x, then loop1/x/x), so a search for an exact repeat of
  // the path would not end it.
  const Row rows[] = {
      {"top", ""},
      {"a/up", ""},
      {"a/sibling", ""},
      {"down", ""},
      {"out", "is a link out of the folder (to '../elsewhere')"},
      {"a/b/out", "is a link out of the folder (to '../../../x')"},
      {"absolute", "is a link out of the folder (to '/etc/passwd')"},
      {"through", "is a link out of the folder (to 'a/up/../x')"},
      {"loop1", "is a link in a loop of links"},
      {"empty", "is a link with an empty target"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(publisher::linkProblem(links, path::fromUnixyPath(row.link)), row.problem) << row.link;
  }
}

tessel::Release release(const char* version, int progress) {
  tessel::Release r;
  r.version.name = version;
  r.availability.progress = progress;
  return r;
}

// The newest releases stay, as many as keep says, and the count grows until a release offered to
// everybody is among them. With progress 30, 0, 100, 100 and keep 1, the first two do not reach
// all clients, so three are kept. A keep above the number of releases keeps them all.
TEST(Prune, KeepsWhatClientsAreOffered) {
  struct Row {
    std::vector<int> progress;  // newest first
    std::size_t keep;
    std::size_t kept;
  };
  const Row rows[] = {
      {{100, 100, 100}, 1, 1},
      {{100, 100, 100}, 2, 2},
      {{100, 100, 100}, 5, 3},
      {{30, 100, 100}, 1, 2},  // clients outside the 30 % get the second
      {{30, 0, 100, 100}, 1, 3},
      {{30, 100, 100}, 3, 3},
      {{-1, 100}, 1, 1},    // a negative progress reads as complete
      {{50, 20, 0}, 1, 3},  // nobody gets everybody's release: the oldest is the fallback
      {{}, 1, 0},
  };
  for (const Row& row : rows) {
    std::vector<tessel::Release> releases;
    for (const int p : row.progress) releases.push_back(release("v", p));
    EXPECT_EQ(publisher::releasesToKeep(releases, row.keep), row.kept) << ::testing::PrintToString(row.progress);
  }
}

TEST(Printable, NamesAreEscapedAsTheLauncherEscapesThem) {
  // The literal with \x9b is split in two because a hex escape takes in all hex digits that
  // follow, and "31" would become part of it.
  for (const std::string text : {"plain text/äöü", "a\nb\r\x1b[2J\x7f", "x\ty",
                                 "\xc2\x9b"
                                 "31m \xc2\xa0",
                                 "bad\xff name", "cut \xe2\x82"}) {
    EXPECT_EQ(cli::printable(text), util::escapeControl(text)) << text;
    EXPECT_EQ(cli::quoted(text), "'" + util::escapeControl(text) + "'") << text;
  }
  // Written out by hand, since the loop compares two functions and would still pass if both
  // changed alike.
  EXPECT_EQ(cli::printable("bad\xff\n"), "bad\\xff\\n");
}

}  // namespace
