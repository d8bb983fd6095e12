/*
 * Checks how the launcher's two JSON files turn into an update strategy, a group number and a
 * channel. Each case writes a small file into a temporary folder, reads it with fresh defaults and
 * compares the results. The return code tells the outcomes apart: 1 when a channel was read, 0
 * when the file is unusable or has no channel string, and 2 when there is no file.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "update/launcher_configuration.h"

namespace {

using update::LauncherConfiguration;

using tessel::SelectionStrategy;

// The reader gets these members as its outputs, so "release" surviving a call means that no
// channel was taken. The code starts at -1, which no case expects, so it cannot pass for a result.
struct Prefs {
  int code = -1;
  SelectionStrategy strategy = SelectionStrategy::StableVersions;
  unsigned int group = 0;
  std::string channel = "release";
};

// The flag picks the format: true for launcher_profiles.json, with its clientToken and nested
// settings, and false for launcher_settings.json, with deviceId and channel at the top level.
Prefs read(const testsupport::TempDir& dir, const char* name, const std::string& text, bool profiles) {
  testsupport::writeFile(dir / name, text);
  Prefs p;
  p.code = LauncherConfiguration::readUpdatePreferences(dir / name, profiles, p.strategy, p.group, p.channel);
  return p;
}

class PreferencesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::LogCapture log;
};

// The group is the XOR of the token's bytes: "0a0b" gives 0x0a ^ 0x0b = 1, and "ff00ff" gives 0. A
// lone digit or a pair that is not hex adds nothing, so "zz0b" gives 0x0b. Without a usable token
// the experiment falls back to stable versions. A missing channel gives code 0, but the strategy
// and group are still set.
TEST_F(PreferencesTest, LauncherProfiles) {
  struct Row {
    std::string json;
    int code;
    SelectionStrategy strategy;
    unsigned group;
    std::string channel;
  };
  const auto C = SelectionStrategy::ControlledExperiment;
  const auto S = SelectionStrategy::StableVersions;
  const auto N = SelectionStrategy::Snapshots;
  for (const Row& r : {
           Row{R"({"clientToken": "0a0b", "settings": {"channel": "beta"}})", 1, C, 0x0a ^ 0x0b, "beta"},
           Row{R"({"clientToken": "0a0b", "updateStrategy": "snapshots", "settings": {"channel": "x"}})", 1, N, 1, "x"},
           Row{R"({"clientToken": "ff00ff", "updateStrategy": "stable_versions", "settings": {"channel": "x"}})", 1, S,
               0, "x"},
           Row{R"({"clientToken": "a", "settings": {"channel": "x"}})", 1, C, 0, "x"},
           Row{R"({"clientToken": "0a0b", "updateStrategy": "Snapshots", "settings": {"channel": "x"}})", 1, C, 1, "x"},
           Row{R"({"updateStrategy": "controlled_experiment", "settings": {"channel": "x"}})", 1, S, 0, "x"},
           Row{R"({"clientToken": "0a0b", "settings": {}})", 0, C, 1, "release"},
           Row{R"({"clientToken": "0a0b", "settings": {"channel": 5}})", 0, C, 1, "release"},
           Row{R"({"clientToken": "0a0b"})", 0, C, 1, "release"},
           // Values of the wrong kind are taken as absent, never a crash.
           Row{R"({"clientToken": ["0a"], "updateStrategy": {"x": 1}, "settings": {"channel": "x"}})", 1, S, 0, "x"},
           Row{R"({"clientToken": "zz0b", "settings": {"channel": "x"}})", 1, C, 0x0b, "x"},
       }) {
    const Prefs p = read(dir, "launcher_profiles.json", r.json, true);
    EXPECT_EQ(p.code, r.code) << r.json;
    EXPECT_EQ(p.strategy, r.strategy) << r.json;
    EXPECT_EQ(p.group, r.group) << r.json;
    EXPECT_EQ(p.channel, r.channel) << r.json;
  }
}

// The number loses its fraction and then keeps its low 32 bits: 4294967301.9 becomes 4294967301,
// which is 2^32 + 5, so the group is 5. Group 0 alone does not say whether an id was accepted; the
// strategy does, being the experiment for an id of 0 and stable versions for null or a refused
// value.
TEST_F(PreferencesTest, LauncherSettings) {
  struct Row {
    std::string json;
    int code;
    SelectionStrategy strategy;
    unsigned group;
  };
  const auto C = SelectionStrategy::ControlledExperiment;
  const auto S = SelectionStrategy::StableVersions;
  for (const Row& r : {
           Row{R"({"deviceId": 4294967301, "channel": "c"})", 1, C, 5},
           Row{R"({"deviceId": null, "updateStrategy": "controlled_experiment", "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": 7})", 0, C, 7},
           // The value JSON's conversion to an unsigned 64-bit number gives, its low 32 bits.
           Row{R"({"deviceId": 0, "channel": "c"})", 1, C, 0},
           Row{R"({"deviceId": 7.5, "channel": "c"})", 1, C, 7},
           Row{R"({"deviceId": 7.99, "channel": "c"})", 1, C, 7},
           Row{R"({"deviceId": 4294967301.9, "channel": "c"})", 1, C, 5},
           Row{R"({"deviceId": 1099511627776, "channel": "c"})", 1, C, 0},  // 2^40
           Row{R"({"deviceId": 1099511627783, "channel": "c"})", 1, C, 7},  // 2^40 + 7
           Row{R"({"deviceId": 18446744073709551615, "channel": "c"})", 1, C, 0xFFFFFFFFu},
           Row{R"({"deviceId": 1e10, "channel": "c"})", 1, C, 1410065408},  // 10^10 mod 2^32
           Row{R"({"deviceId": true, "channel": "c"})", 1, C, 1},
           Row{R"({"deviceId": false, "channel": "c"})", 1, C, 0},
           Row{R"({"deviceId": -0.0, "channel": "c"})", 1, C, 0},
           // Values that conversion refuses count as no group.
           Row{R"({"deviceId": "7", "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": -1, "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": -0.5, "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": 18446744073709551616, "channel": "c"})", 1, S, 0},  // 2^64
           Row{R"({"deviceId": 1e300, "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": [7], "channel": "c"})", 1, S, 0},
           Row{R"({"deviceId": {"id": 7}, "channel": "c"})", 1, S, 0},
       }) {
    const Prefs p = read(dir, "launcher_settings.json", r.json, false);
    EXPECT_EQ(p.code, r.code) << r.json;
    EXPECT_EQ(p.strategy, r.strategy) << r.json;
    EXPECT_EQ(p.group, r.group) << r.json;
  }
}

TEST_F(PreferencesTest, StrictJsonAndMissingFiles) {
  // Each text breaks strict JSON or is not an object. With a repeated key neither value is taken,
  // so the channel stays "release".
  for (const char* bad : {"{\"channel\": \"c\",}", "// comment\n{\"channel\": \"c\"}", "{\"channel\": \"c\"} trailing",
                          "{\"channel\": \"a\", \"channel\": \"b\"}", "[1, 2]", "", "\"text\""}) {
    log.clear();
    const Prefs p = read(dir, "launcher_settings.json", bad, false);
    EXPECT_EQ(p.code, 0) << bad;
    EXPECT_EQ(p.channel, "release") << bad;
    // This has to stop the test, since the next check indexes the first line.
    ASSERT_FALSE(log.lines().empty()) << bad;
    EXPECT_NE(log.lines()[0].find("Failed to parse configuration file"), std::string::npos) << log.lines()[0];
  }
  // A file that does not exist gives 2, so a caller can tell it from one that cannot be parsed,
  // which gives 0.
  Prefs p;
  EXPECT_EQ(LauncherConfiguration::readUpdatePreferences(dir / "none.json", false, p.strategy, p.group, p.channel), 2);
}

}  // namespace
