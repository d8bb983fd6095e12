#include "reflection/json.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include "sample_types.h"

namespace {

using reflection::json::ParseContext;
using reflection::json::ParseRootContext;
using Errors = ParseContext::Errors;

// Parses text into object and returns the recorded errors. root becomes the first part of each
// location, as in "Doc.json.colour". The object is not reset first, so values it already holds can
// be seen to survive or change.
template <typename T>
Errors read(T& object, const std::string& text, const char* root = "Doc.json") {
  ParseRootContext context(root);
  reflection::json::fromString(object, text, context);
  return context.getErrors();
}

// Builds the expected result for exactly one error. Compared with ==, it also shows that nothing
// else was recorded.
Errors one(const std::string& location, std::string_view message) { return Errors{{location, std::string(message)}}; }

TEST(JsonRead, ReadsEveryKind) {
  // The three type texts below differ in letter case from one another, and two of them from the
  // declared names File and Link; all must still match.
  sample::Manifest m;
  const Errors errors = read(m, R"({
    "name": "jre",
    "files": {
      "bin/java": {"type": "file", "executable": true,
                   "downloads": {"raw": {"sha1": "ab", "size": 12, "url": "https://x/y"}}},
      "lib": {"type": "Directory"},
      "bin/jre": {"type": "LINK", "target": "../x"}
    },
    "extras": [{"sha1": "1"}, {"sha1": "2"}]
  })");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(m.name, "jre");
  // Checked before the lookups, because operator[] on a map would insert a missing key with
  // default values.
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_TRUE(m.files["bin/java"].executable);
  EXPECT_EQ(m.files["bin/java"].downloads["raw"].size, 12u);
  EXPECT_EQ(m.files["lib"].type, sample::SourceType::Directory);
  EXPECT_EQ(m.files["bin/jre"].type, sample::SourceType::Link);
  EXPECT_EQ(m.files["bin/jre"].target, "../x");
  ASSERT_EQ(m.extras.size(), 2u);
  EXPECT_EQ(m.extras[1].sha1, "2");
}

TEST(JsonRead, UnknownKeysAreRecordedAndTheRestIsRead) {
  sample::Download d;
  EXPECT_EQ(read(d, R"({"sha1": "x", "colour": "red", "size": 3})"), one("Doc.json.colour", ParseContext::UNKNOWN_KEY));
  EXPECT_EQ(d.sha1, "x");
  EXPECT_EQ(d.size, 3u);
}

TEST(JsonRead, KeysIgnoreCaseAndTwoSpellingsAreMultipleValues) {
  sample::Download d;
  EXPECT_TRUE(read(d, R"({"SHA1": "upper"})").empty());
  EXPECT_EQ(d.sha1, "upper");
  // For the parser "SHA1" and "sha1" are two different keys, so the clash only shows when both are
  // matched to the same field. The location names the field as declared: the pair "name" and
  // "TITLE" below is reported under name.
  EXPECT_EQ(read(d, R"({"SHA1": "a", "sha1": "b"})"), one("Doc.json.sha1", ParseContext::MULTIPLE_VALUES));
  sample::Manifest m;
  EXPECT_EQ(read(m, R"({"name": "a", "TITLE": "b"})"), one("Doc.json.name", ParseContext::MULTIPLE_VALUES));
  EXPECT_TRUE(read(m, R"({"title": "by alias"})").empty());
  EXPECT_EQ(m.name, "by alias");
}

TEST(JsonRead, DuplicateKeysAndSyntaxErrorsFailTheParse) {
  sample::Download d;
  // The texts are a key repeated in the same spelling, an object cut off after its colon, no text
  // at all, an unclosed array and a malformed unicode escape. Unlike two spellings of a key, an
  // exact repeat is refused by the parser itself.
  for (const char* text : {R"({"sha1": "a", "sha1": "b"})", R"({"sha1": )", "", "[1, 2", "{\"sha1\": \"\\uZZZZ\"}"}) {
    // The reader's own text stands at the root; what it had built is still read, so
    // further errors may follow.
    const Errors errors = read(d, text);
    ASSERT_FALSE(errors.empty()) << text;
    EXPECT_EQ(errors.begin()->first, "Doc.json") << text;
    EXPECT_FALSE(errors.begin()->second.empty()) << text;
  }
  // Comments are accepted, and text after the root value is ignored.
  EXPECT_TRUE(read(d, "// note\n{\"sha1\": \"c\"} trailing").empty());
  EXPECT_EQ(d.sha1, "c");
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
  sample::Download d;
  // One hundred thousand nested arrays. A reader that recursed once per bracket without a limit
  // could use up the stack, so it has to give up at some depth and report that.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Errors errors = read(d, deep);
  EXPECT_FALSE(errors.empty());
}

TEST(JsonRead, NumbersAndTheirRanges) {
  struct Row {
    const char* json;
    Errors errors;
  };
  using PC = ParseContext;
  // Two refusals are told apart: a value of the wrong kind, such as "5" or true for an integer,
  // and a number the field cannot hold. Many rows sit one step outside the range: 65536 for
  // unsigned short, -129 for signed char, 18446744073709551616 for unsigned long long. The -0.5
  // row matters because truncating it would give an acceptable 0, yet any negative number is
  // refused for an unsigned field. For a list element the location carries its index, as in
  // flags[1].
  for (const Row& r : {
           Row{R"({"ull": "5"})", one("Doc.json.ull", PC::EXPECTED_UINT_VALUE)},
           Row{R"({"ull": -1})", one("Doc.json.ull", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ull": -1.0})", one("Doc.json.ull", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ull": -0.5})", one("Doc.json.ull", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ull": 18446744073709551616})", one("Doc.json.ull", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ull": 1e300})", one("Doc.json.ull", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ull": true})", one("Doc.json.ull", PC::EXPECTED_UINT_VALUE)},
           Row{R"({"uc": 300})", one("Doc.json.uc", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"us": 65536})", one("Doc.json.us", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ui": 4294967296})", one("Doc.json.ui", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"i": true})", one("Doc.json.i", PC::EXPECTED_INT_VALUE)},
           Row{R"({"i": "1"})", one("Doc.json.i", PC::EXPECTED_INT_VALUE)},
           Row{R"({"i": 2147483648})", one("Doc.json.i", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"sc": -129})", one("Doc.json.sc", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"s": 32768})", one("Doc.json.s", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ll": 9223372036854775808})", one("Doc.json.ll", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ll": 1e19})", one("Doc.json.ll", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"ll": -1e19})", one("Doc.json.ll", PC::VALUE_OUT_OF_RANGE)},
           Row{R"({"f": "x"})", one("Doc.json.f", PC::EXPECTED_FLOAT_VALUE)},
           Row{R"({"d": false})", one("Doc.json.d", PC::EXPECTED_DOUBLE_VALUE)},
           Row{R"({"str": 1})", one("Doc.json.str", PC::EXPECTED_STRING_VALUE)},
           Row{R"({"b": 1})", one("Doc.json.b", PC::EXPECTED_BOOL_VALUE)},
           Row{R"({"level": 1})", one("Doc.json.level", PC::EXPECTED_ENUM_VALUE)},
           Row{R"({"level": "Medium"})", one("Doc.json.level", PC::INVALID_ENUM_VALUE)},
           Row{R"({"flags": [true, 1]})", one("Doc.json.flags[1]", PC::EXPECTED_BOOL_VALUE)},
           Row{R"({"list": {}})", one("Doc.json.list", PC::EXPECTED_ARRAY)},
       }) {
    sample::Numbers n;
    // A value that no row supplies. Narrowing 300 to an unsigned char would store 44, so finding 7
    // afterwards proves that the refused number was not written.
    n.uc = 7;
    const Errors got = read(n, r.json);
    EXPECT_EQ(got, r.errors) << r.json;
    EXPECT_EQ(n.uc, 7) << r.json;  // a refused value leaves the field as it was
  }
}

TEST(JsonRead, AcceptedNumbers) {
  sample::Numbers m;
  // The counterpart of the refused numbers: the limits themselves are accepted, such as -128, 255
  // and 4294967295. Fractions are allowed for integer fields and cut towards zero, so 2.9 becomes
  // 2 and 2.5 becomes 2. A whole number may fill a floating-point field.
  const Errors errors = read(m, R"({"i": 2.9, "sc": -128, "uc": 255, "ui": 4294967295, "ull": 18446744073709551615,
                          "ll": -9223372036854775808, "d": 1, "f": 0.5, "c": 65, "level": "high",
                          "flags": [true, false], "list": [3, 4], "b": true, "us": 2.5})");
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(m.i, 2);
  EXPECT_EQ(m.sc, -128);
  EXPECT_EQ(m.uc, 255);
  EXPECT_EQ(m.ui, 4294967295u);
  EXPECT_EQ(m.ull, 18446744073709551615ull);
  // Taken from numeric_limits because C++ has no negative literals: 9223372036854775808 alone
  // would already be too large for long long before the minus applied.
  EXPECT_EQ(m.ll, std::numeric_limits<long long>::min());
  EXPECT_EQ(m.d, 1.0);
  EXPECT_EQ(m.f, 0.5f);
  // A char field is read as a number, not as a one-letter string; 65 is the code of 'A'.
  EXPECT_EQ(m.c, 'A');
  EXPECT_EQ(m.level, sample::Level::High);
  EXPECT_EQ(m.flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(m.list, (std::vector<int>{3, 4}));
  EXPECT_EQ(m.us, 2);
}

TEST(JsonRead, ContainerLocationsAndShapes) {
  sample::Manifest m;
  const Errors errors = read(m, R"({"files": {"a b": {"downloads": {"raw": {"sha1": 5}}}, "x": 3},
                                     "extras": [{"size": -1}, 7]})",
                             "ProductManifest.json");
  EXPECT_EQ(
      errors,
      (Errors{
          {"ProductManifest.json.extras[0].size", std::string(ParseContext::VALUE_OUT_OF_RANGE)},
          {"ProductManifest.json.extras[1]", std::string(ParseContext::EXPECTED_OBJECT)},
          {"ProductManifest.json.files[a b].downloads[raw].sha1", std::string(ParseContext::EXPECTED_STRING_VALUE)},
          {"ProductManifest.json.files[x]", std::string(ParseContext::EXPECTED_OBJECT)},
      }));
  sample::Manifest n;
  EXPECT_EQ(read(n, R"({"files": []})"), one("Doc.json.files", ParseContext::EXPECTED_OBJECT));
  EXPECT_EQ(read(n, R"([])"), one("Doc.json", ParseContext::EXPECTED_OBJECT));
  EXPECT_EQ(read(n, R"({"": 1})"), one("Doc.json.", ParseContext::EXPECTED_STRING_KEY));
}

TEST(JsonRead, MergesIntoAnExistingValue) {
  sample::Manifest m;
  m.name = "kept";
  m.files["old"].executable = true;
  // Three elements against one in the JSON: the vector shrinks to one, and that element is updated
  // in place, so its url survives while sha1 is filled in.
  m.extras.resize(3);
  m.extras[0].url = "kept url";
  EXPECT_TRUE(read(m, R"({"files": {"new": {}}, "extras": [{"sha1": "s"}]})").empty());
  EXPECT_EQ(m.name, "kept");
  EXPECT_TRUE(m.files["old"].executable);  // map entries absent from the JSON stay
  EXPECT_EQ(m.files.count("new"), 1u);
  ASSERT_EQ(m.extras.size(), 1u);  // vectors take the array's length
  EXPECT_EQ(m.extras[0].url, "kept url");
  EXPECT_EQ(m.extras[0].sha1, "s");

  sample::Entry e;
  e.target = "x";
  // An explicit null clears the optional, whereas a key that is absent, like name above, leaves
  // its field untouched.
  EXPECT_TRUE(read(e, R"({"target": null})").empty());
  EXPECT_FALSE(e.target.has_value());
}

TEST(JsonRead, SuperclassFieldsAreFound) {
  sample::Derived d;
  // Inherited fields are read from the same JSON object as the structure's own, not from a nested
  // one.
  EXPECT_TRUE(read(d, R"({"own": 1, "inherited": 2})").empty());
  EXPECT_EQ(d.own, 1);
  EXPECT_EQ(d.inherited, 2);
}

TEST(JsonWrite, WritesEveryKindAndLeavesOutEmptyOptionalsAndMaps) {
  sample::Entry e;
  e.type = sample::SourceType::Link;
  const Json::Value v = reflection::json::serialize(e);
  EXPECT_EQ(v["type"].asString(), "Link");
  // isMember is needed here: operator[] on a constant Json::Value gives null for a missing key,
  // which would look the same as a null that was written.
  EXPECT_FALSE(v.isMember("target"));
  EXPECT_FALSE(v.isMember("downloads"));
  EXPECT_TRUE(v["executable"].isBool());

  sample::Manifest m;
  // Empty containers are treated differently: a vector is written as an empty array, a map is left
  // out.
  const Json::Value empty = reflection::json::serialize(m);
  EXPECT_TRUE(empty["extras"].isArray());
  EXPECT_EQ(empty["extras"].size(), 0u);
  EXPECT_FALSE(empty.isMember("files"));

  sample::Numbers n;
  // Above the largest signed int, so the value survives only if it is written as unsigned.
  n.ui = 4000000000u;
  n.ull = 18446744073709551615ull;
  n.ll = -5;
  // 0.25 is exact in binary, so widening the float to double allows an exact comparison.
  n.f = 0.25f;
  // Level declares only 1 and 200; a value without a name is written as "INVALID".
  n.level = static_cast<sample::Level>(3);
  n.flags = {true, false};
  const Json::Value nums = reflection::json::serialize(n);
  EXPECT_EQ(nums["ui"].asUInt(), 4000000000u);
  EXPECT_EQ(nums["ull"].asUInt64(), 18446744073709551615ull);
  EXPECT_EQ(nums["ll"].asInt64(), -5);
  EXPECT_EQ(nums["f"].asDouble(), 0.25);
  EXPECT_EQ(nums["level"].asString(), "INVALID");
  EXPECT_EQ(nums["flags"][1].asBool(), false);
}

TEST(JsonWrite, RoundTripsThroughText) {
  sample::Manifest m;
  m.name = "runtime";
  m.files["bin/java"].executable = true;
  m.files["bin/java"].downloads["lzma"] = {};
  m.files["bin/java"].downloads["lzma"].size = 99;
  m.extras.resize(1);
  const std::string text = reflection::json::toStyledText(reflection::json::serialize(m));
  EXPECT_NE(text.find('\t'), std::string::npos);  // the default writer indents with tabs
  sample::Manifest back;
  EXPECT_TRUE(read(back, text).empty());
  // The sample structures define no equality, so the two objects are compared through their JSON
  // trees.
  EXPECT_EQ(reflection::json::serialize(back), reflection::json::serialize(m));
}

TEST(ParseContexts, LocationsAreBuiltOnDemandAndErrorsKeptOnce) {
  // The contexts form a chain from item through staging and child to root. A location is put
  // together along that chain: "Root", then ".a" for the member and "[3]" for the index.
  ParseRootContext root("Root");
  reflection::json::ParseContext child(reflection::json::Segment::member("a"), root);
  reflection::json::ParseStagingContext staging(reflection::json::Segment::text(""), child);
  reflection::json::ParseContext item(reflection::json::Segment::index(3), staging);
  item.storeError("bad");
  item.storeError("bad");
  // The staging context holds errors back: root sees none of them until pushToParent hands them
  // on. The same message stored twice at one place arrives once.
  EXPECT_FALSE(root.hasErrors());
  EXPECT_TRUE(staging.hasErrors());
  staging.pushToParent();
  EXPECT_EQ(root.getErrors(), one("Root.a[3]", "bad"));

  // A context may be given an error collection instead of a parent. It writes straight into own,
  // and its location starts with its own segment.
  Errors own;
  reflection::json::ParseContext detached(reflection::json::Segment::text("Detached"), own);
  detached.storeError("x");
  EXPECT_EQ(own, one("Detached", "x"));
}

}  // namespace
