#include "tessel/release_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "release_readers.h"

namespace {

const std::string A(40, 'a');
const std::string B(40, 'b');

std::string raw(const std::string& sha1, const std::string& extra = "") {
  return R"({"downloads": {"raw": {"sha1": ")" + sha1 + R"(", "size": 3, "url": "https://cdn/)" + sha1 + "\"}}" +
         extra + "}";
}

class ReleaseReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tessel::init(); }
  // Both readers on the text; the release builder's messages go to standard error.
  static std::string disagreement(const std::string& text) {
    testing::internal::CaptureStderr();
    const std::string d = testsupport::readersDisagree(text);
    testing::internal::GetCapturedStderr();
    return d;
  }
  testsupport::LogCapture quiet;
};

// What the publisher writes, and what JsonCpp also takes: the same release either way.
TEST_F(ReleaseReaderTest, AcceptsWhatTheReferenceAccepts) {
  const std::string lzma = R"(, "lzma": {"sha1": ")" + B + R"(", "size": 2, "url": "u.lzma"})";
  const std::vector<std::string> texts = {
      R"({"files": {}})",
      "{}",
      R"({"files": {"a/b/c": )" + raw(A, R"(, "executable": true, "type": "File")") + R"(, "lib": {"type": "directory"},
          "bin/java": {"type": "LINK", "target": "../jre/bin/java"}, "d/x": )" +
          raw(B) + "}}",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 9, "url": "r"})" + lzma + "}}}}",
      R"({"FILES": {"F": {"DOWNLOADS": {"RAW": {"SHA1": ")" + A + R"(", "SIZE": 1, "URL": "x"}, "raw": {"Sha1": ")" +
          A + R"(", "sIzE": 2, "uRl": "y"}}, "Executable": false, "TYPE": "file", "target": null}}})",
      // JsonCpp's liberties: comments, trailing commas, a byte-order mark, text after the document.
      "\xEF\xBB\xBF// head\n{ /* a */ \"files\" : { \"f\" : " + raw(A) + ", } , } trailing garbage ]]",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A +
          R"(", "size": 3, "url": "u",}}, "executable": true,},},})",
      "{\"files\": {\"f\": " + raw(A) + " // comment\n}}",
      "{\"files\": {\"f\": " + raw(A) + " /*/}}",
      // A comment after a member swallows the token that follows it.
      "{\"files\": {\"f\": " + raw(A) + " /**/ 5}}",
      "{\"files\": {\"f\": " + raw(A) + " /**/ \"ignored\" \"g\": " + raw(B) + "}}",
      // Numbers as JsonCpp reads them: "-" is 0, "+5" a double, fractions truncated.
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": -, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": +5, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 7.9, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 1e3, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 1., "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": -0.0, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A +
          R"(", "size": 0018446744073709551615, "url": "u"}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"sha1": ")" + A + R"(", "size": 1e-400, "url": "u"}}}}})",
      // Escapes, surrogate pairs taken as they come, keys that differ only in letter case.
      R"({"files": {"\u00e9t\u00e9/\ud83d\ude00": )" + raw(A) + R"(, "\/x\\y": )" + raw(B) + R"(, "F": )" + raw(A) +
          R"(, "f": )" + raw(B) + "}}",
      R"({"files": {"x": {"type": "Link", "target": "\ud800\u0041\ud800\u0042"}}})",
      // Keys the mapping does not know are errors, but values inside skipped objects are not read.
      R"({"files": {"f": )" + raw(A) + R"(}, "zzz": [1, {"a": [true, null]}, "s"]})",
  };
  for (const std::string& text : texts) EXPECT_EQ(disagreement(text), "") << text;
}

// Every problem of a document that is JSON, at the location the mapping gives it.
TEST_F(ReleaseReaderTest, RefusesWithTheErrorsOfTheReference) {
  const std::vector<std::string> texts = {
      "[]",
      "\"files\"",
      "5",
      "null",
      R"({"files": [], "other": 1, "": 2})",
      R"({"files": {"f": 5, "g": "s", "h": null, "i": []}})",
      R"({"files": {"f": {"downloads": 5, "target": 5, "executable": "yes", "type": 7, "colour": 1, "": 2}}})",
      R"({"files": {"f": {"type": "socket"}, "g": {"type": "FILE "}}})",
      R"({"files": {"f": {"downloads": {"raw": 5, "lzma": {"sha1": 1, "size": "9", "url": [], "x": 1, "": 0}}}}})",
      R"({"files": {"f": {"downloads": {"raw": {"size": -1}, "a": {"size": -1.0}, "b": {"size": -0.5}, "c": {"size": true},
          "d": {"size": 18446744073709551616}, "e": {"size": 1e300}, "g": {"size": null}}}}})",
      // A field named twice is reported only while no other problem was met before it, in the
      // mapping's order: by key at every level.
      R"({"files": {"f": {"type": "File", "TYPE": "File"}}})",
      R"({"files": {"f": {"type": "File", "TYPE": "File", "a": 1}}})",
      R"({"files": {"f": {"type": "File", "TYPE": "File", "z": 1}}})",
      R"({"files": {"a": {"x": 1}, "b": {"type": "File", "TYPE": "File"}}})",
      R"({"files": {"c": {"x": 1}, "b": {"type": "File", "TYPE": "File"}}})",
      R"({"files": {"b": {"type": "File", "TYPE": "File"}, "c": {"type": "File", "Type": "File"}}})",
      R"({"files": {"b": {"Downloads": {"raw": {"sha1": "1"}}, "downloads": {"raw": {"sha1": 1}}}}})",
      R"({"files": {"b": {"downloads": {"raw": {"sha1": "1", "SHA1": "2"}, "a": {"url": 5}}}}})",
      R"({"files": {"b": {"downloads": {"raw": {"sha1": "1", "SHA1": "2"}, "z": {"url": 5}}}}})",
      R"({"files": {"b": {"downloads": {"z": {"url": "u", "URL": "v"}}, "executable": 1}}})",
      R"({"files": {"b": {"downloads": {"z": {"url": "u", "URL": "v"}}, "a": 1}}})",
      R"({"files": {}, "FILES": {}})",
      R"({"files": {"a": {"q": 1}}, "FILES": {}})",
      R"({"FILES": {"a": {"type": "File", "Type": "File"}}, "files": {"a": {"type": "File", "Type": "File"}}})",
      R"({"a": 1, "files": {}, "Files": {}})",
      R"({"files": {"x\u0000y": {"type": 1}}, "\u0000": 1})",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(disagreement(text), "") << text;
    EXPECT_FALSE(testsupport::streamingRead(text).errors.empty()) << text;
  }
}

// A text JsonCpp does not read as JSON is refused with one error at the root.
TEST_F(ReleaseReaderTest, RefusesWhatIsNotJson) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "{",
      "}",
      "{\"files\"",
      "{\"files\": {}",
      "{\"files\": {}]",
      "{,}",
      "{\"a\" 1}",
      "{\"a\": 1,,}",
      "{\"a\": 1 \"b\": 2}",
      "{\"a\": 1 /**/ \"b\" : 2}",
      "[1 2]",
      "[,]",
      "[1,,]",
      "[ /**/ ]",
      "{'a': 1}",
      "{\"a\": 'x'}",
      "{\"files\": {\"f\": " + raw(A) + " '/ not a comment\n}}",
      "{\"a\": tru}",
      "{\"a\": nul}",
      "{\"a\": NaN}",
      "{\"a\": -Infinity}",
      "{\"a\": Infinity}",
      "{\"a\": +}",
      "{\"a\": 1e}",
      "{\"a\": 1e+}",
      "{\"a\": -e5}",
      "{\"a\": .5}",
      "{\"a\": 1e400}",
      "{\"a\": -1e400}",
      "{\"a\": \"\\x\"}",
      "{\"a\": \"\\u12\"}",
      "{\"a\": \"\\u12g4\"}",
      "{\"a\": \"\\ud800\"}",
      "{\"a\": \"\\ud800\\n\"}",
      "{\"a\": \"unterminated}",
      "{\"a\": 1, \"a\": 2}",
      "{\"files\": {\"f\": {}, \"f\": {}}}",
      "{\"files\": {\"f\": {}, \"\\u0066\": {}}}",
      "{\"x\": {\"k\": 1, \"k\": 1}}",
      std::string("{\"a\": 1\0}", 9),
      std::string("{\0}", 3),
      "/* unterminated",
      "{\"a\": /x 1}",
      std::string(1001, '[') + std::string(1001, ']'),
      "{\"files\": {\"f\": {\"downloads\": {\"raw\": {\"sha1\": \"a\", \"sha1\": \"b\"}}}}}",
  };
  for (const std::string& text : texts) EXPECT_EQ(disagreement(text), "") << testing::PrintToString(text);
  // Nesting: JsonCpp takes values inside 999 others, and refuses one inside 1000.
  EXPECT_EQ(disagreement("{\"x\": " + std::string(998, '[') + std::string(998, ']') + "}"), "");
  EXPECT_EQ(disagreement("{\"x\": " + std::string(999, '[') + std::string(999, ']') + "}"), "");
  EXPECT_EQ(disagreement("{\"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}"), "");
}

TEST_F(ReleaseReaderTest, PublishedManifestsReadTheSame) {
  int read = 0;
  for (const auto& file : std::filesystem::directory_iterator(RELEASE_MANIFEST_CORPUS)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(disagreement(text.str()), "") << file.path();
    ++read;
  }
  EXPECT_GT(read, 0);
}

// A release of more entries than the limit is refused once it passes them.
TEST_F(ReleaseReaderTest, AReleaseOfTooManyEntriesIsRefused) {
  const std::string three =
      R"({"files": {"a": )" + raw(A) + R"(, "b": )" + raw(A) + R"(, "c": {"type": "directory"}}})";
  EXPECT_TRUE(testsupport::streamingRead(three, {3}).errors.empty());
  const auto four = testsupport::streamingRead(R"({"files": {"a": {}, "b": {}, "c": {}, "d": {}, "e": )", {3});
  EXPECT_EQ(four.errors,
            (reflection::json::ParseContext::Errors{{"ProductManifest.json", "The release has more than 3 entries"}}));
  EXPECT_FALSE(four.release.valid);
}

}  // namespace
