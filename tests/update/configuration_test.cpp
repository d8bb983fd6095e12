/*
 * Checks how LauncherConfiguration turns a product manifest and the files an earlier run left into
 * update decisions for the bootstrap, the launcher and the Java runtime. Tests publish a manifest
 * on the fixture's server or name an address where nothing answers, put version files and settings
 * under the test's folder, then build a configuration and look at its answers, the log and the URL
 * it prints. The manifest is fetched while the configuration is constructed, so whatever a test
 * publishes or writes has to be in place before that.
 */
#include "update/launcher_configuration.h"

#include "config/build_config.h"
#include "update_fixture.h"

namespace {

using engine::FailureCause;
using update::LauncherConfiguration;

// An empty bootstrap or core leaves that component out; the runtime is always there. All the
// releases share one release manifest SHA-1, which the test of recorded manifests relies on.
std::string productWith(const std::string& bootstrap, const std::string& core, const std::string& jre) {
  auto release = [](const std::string& name) {
    return R"([{"availability": {"progress": 100}, "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567",
              "size": 10, "url": "https://cdn/)" +
           name + R"(.json"}, "version": {"name": ")" + name + R"("}}])";
  };
  // The runtime goes last because it is the one entry without a comma after it: with bootstrap ""
  // and core "2.0" the text is {"launcher-core": [...],"jre-x64": [...]}, still valid JSON.
  std::string out = "{";
  if (!bootstrap.empty()) out += R"("launcher-bootstrap": )" + release(bootstrap) + ",";
  if (!core.empty()) out += R"("launcher-core": )" + release(core) + ",";
  out += R"("jre-x64": )" + release(jre) + "}";
  return out;
}

class ConfigurationTest : public UpdateTest {
 protected:
  struct Decided {
    bool bootstrap, launcher, runtime, any;
    std::string printed;
  };
  // Settings and configuration are built anew on each call, so a test can change the manifest, the
  // files or the options and ask again.
  Decided decide(std::vector<std::string> extra = {}) {
    auto a = arguments(extra);
    Settings settings(a);
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    LauncherConfiguration c(queue, settings, server.productManifestUrl());
    // Braced initializers run from left to right, so the capture ends only after the four
    // questions and `printed` also holds whatever those write.
    Decided d{c.shouldUpdateBootstrap(), c.shouldUpdateLauncher(), c.shouldUpdateJavaRuntime(), c.needsUpdate(),
              testing::internal::GetCapturedStdout()};
    return d;
  }
  // The text is written as given, with no line break added, since one would make it another
  // version.
  void writeVersion(const char* folder, const std::string& version) {
    std::error_code ec;
    fs.recursive_mkdir(dir / folder, ec);
    testsupport::writeFile(dir / folder / ".version", version);
  }
};

// No version file is written for the bootstrap: it is current because the manifest names the
// running build's own version. The launcher has 1.0 on both sides, so `any` is true through the
// runtime alone, 16 against 17.
TEST_F(ConfigurationTest, DecidesPerComponent) {
  server.setProductManifest(productWith(BuildConfig.version, "1.0", "17"));
  writeVersion("game/launcher", "1.0");
  writeVersion("game/runtime/jre-x64", "16");
  const Decided d = decide();
  EXPECT_EQ(d.printed, server.productManifestUrl() + "\n");
  EXPECT_FALSE(d.bootstrap);
  EXPECT_FALSE(d.launcher);
  EXPECT_TRUE(d.runtime);
  EXPECT_TRUE(d.any);
  EXPECT_TRUE(logged("We should change jre-x64 from 16 to 17"));
  EXPECT_TRUE(logged("Version of launcher-core is current, no action is necessary."));
}

// The runtime's file holds 132 bytes, the 128 published ones and "tail"; it counts as current
// because the reading stops before the tail.
TEST_F(ConfigurationTest, VersionFilesCompareExactlyAndOnlyTheirFirst128Bytes) {
  server.setProductManifest(productWith(BuildConfig.version, "1.0", std::string(128, 'v')));
  writeVersion("game/launcher", "1.0\n");  // a line break makes another version
  writeVersion("game/runtime/jre-x64", std::string(128, 'v') + "tail");
  const Decided d = decide();
  EXPECT_TRUE(d.launcher);
  EXPECT_FALSE(d.runtime);
}

// The installed version's name is the published one; whether it is the same release is
// what its recorded release manifest says, when one is recorded.
TEST_F(ConfigurationTest, AVersionWithAnotherReleaseManifestIsUpdated) {
  server.setProductManifest(productWith(BuildConfig.version, "1.0", "17"));  // SHA-1 0123...4567
  writeVersion("game/runtime/jre-x64", "17");
  // The version names are equal in every row, so only the record can ask for an update. Hex digits
  // compare without regard to case, and a record of 16 digits counts as none.
  const struct {
    const char* name;
    std::optional<std::string> record;
    bool updated;
  } cases[] = {
      {"none recorded (an older build installed it)", std::nullopt, false},
      {"the same release manifest", "0123456789abcdef0123456789abcdef01234567", false},
      {"in capitals", "0123456789ABCDEF0123456789ABCDEF01234567", false},
      {"another release manifest", "fedcba9876543210fedcba9876543210fedcba98", true},
      {"not a SHA-1", "0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    writeVersion("game/launcher", "1.0");
    ::unlink((dir / "game/launcher/.release-manifest").toUnixyPath().c_str());
    // The record of the row before is removed above, so a row without one really runs without one.
    if (c.record) testsupport::writeFile(dir / "game/launcher/.release-manifest", *c.record);
    EXPECT_EQ(decide().launcher, c.updated) << c.name;
  }
}

// Both options overrule the comparison of versions: one holds back an update that is due, the
// other asks for updates that are not.
TEST_F(ConfigurationTest, UpdateBehaviours) {
  server.setProductManifest(productWith(BuildConfig.version, "2.0", "17"));
  writeVersion("game/launcher", "1.0");
  writeVersion("game/runtime/jre-x64", "17");
  const Decided skipped = decide({"--skipUpdate"});
  EXPECT_FALSE(skipped.launcher);
  EXPECT_TRUE(logged("launcher-core update ignored because of command line options or previous update failure."));
  // The runtime is at 17 as published and the bootstrap is the running build, so neither would be
  // updated without the option.
  const Decided forced = decide({"--repair"});
  EXPECT_TRUE(forced.runtime);
  EXPECT_TRUE(forced.bootstrap);
  EXPECT_TRUE(logged("jre-x64 update forced"));
}

// A component the manifest lacks is never updated, while one without a version file counts as
// version "unknown", which differs from the published name and so is updated.
TEST_F(ConfigurationTest, MissingComponentsAndUnknownVersions) {
  server.setProductManifest(productWith("", "2.0", "17"));
  const Decided d = decide();
  EXPECT_FALSE(d.bootstrap);
  EXPECT_TRUE(logged("Remote manifest has no launcher-bootstrap component."));
  EXPECT_TRUE(logged("We cannot update launcher-bootstrap because the manifest is not known."));
  EXPECT_TRUE(d.launcher);  // no version file: "unknown"
  EXPECT_TRUE(logged("We should change launcher-core from unknown to 2.0"));
  EXPECT_TRUE(d.runtime);
}

TEST_F(ConfigurationTest, NothingIsDecidedWithoutAValidManifest) {
  server.setProductManifest("{ not json");
  EXPECT_FALSE(decide().any);
  EXPECT_TRUE(logged("Launcher manifest was not valid while checking for updates."));
  // This is valid JSON, but its release has none of the expected members. No version file exists
  // here, so a runtime entry that was accepted would have made `any` true.
  server.setProductManifest(R"({"jre-x64": [{"surprise": 1}]})");
  EXPECT_FALSE(decide().any);

  auto a = arguments();
  Settings settings(a);
  brelin::net::NetQueue queue;
  testing::internal::CaptureStdout();
  // Relies on nothing listening on port 1 of this machine, so that the connection is refused at
  // once and the system's reason ends up in `detail`.
  LauncherConfiguration unreachable(queue, settings, "http://127.0.0.1:1/linux.json");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(unreachable.needsUpdate());
  EXPECT_TRUE(logged("Could not get manifest from tessel backend."));
  ASSERT_TRUE(unreachable.manifestProblem.has_value());
  EXPECT_EQ(unreachable.manifestProblem->detail, "connection refused");

  // A server that answers with something unusable is another kind of problem than one that cannot
  // be reached. The problem is known right after construction, before any question is asked.
  server.setProductManifest("{ not json");
  testing::internal::CaptureStdout();
  LauncherConfiguration refused(queue, settings, server.productManifestUrl());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.manifestProblem, FailureCause::of(FailureCause::Kind::RefusedManifest));
}

// The manifest is good and the decisions are ignored; only the log matters. The broken settings
// file must be reported once, as an error, and no log line may consist of its prefix alone.
TEST_F(ConfigurationTest, UnreadablePreferencesAreOneErrorLineAndAnEvent) {
  server.setProductManifest(productWith(BuildConfig.version, "1.0", "17"));
  std::error_code ec;
  fs.recursive_mkdir(dir / "game", ec);
  testsupport::writeFile(dir / "game/launcher_settings.json", "{ not json");
  decide();
  const auto lines = log.lines();
  std::vector<std::string> reported;
  for (const std::string& line : lines) {
    if (line.find("Failed to read update preferences.") != std::string::npos) reported.push_back(line);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].starts_with("[Error: ")) << reported[0];
  for (const std::string& line : lines) EXPECT_FALSE(line.ends_with(")] ")) << "an empty line: " << line;
}

// The channel comes from the launcher's profile file. For "beta" only the derived URL is printed,
// so there is no falling back to the release manifest when the channel has none.
TEST_F(ConfigurationTest, ChannelsOtherThanReleaseUseTheDerivedUrl) {
  std::error_code ec;
  fs.recursive_mkdir(dir / "game", ec);
  testsupport::writeFile(dir / "game/launcher_profiles.json",
                         R"({"clientToken": "0a", "settings": {"channel": "beta"}})");
  const Decided d = decide();
  const std::string expected = tessel::getManifestUrlForChannel("launcher", server.productManifestUrl(), "beta");
  EXPECT_EQ(d.printed, expected + "\n");
  // Cuts scheme and host off the URL, as the server counts requests by path; substr would throw if
  // the derived URL had no "/v1/" in it.
  EXPECT_EQ(server.requestsFor(expected.substr(expected.find("/v1/"))), 1);
  EXPECT_FALSE(d.any);  // that channel is not published here

  // Now the profile names no channel and the settings file says "release", which leaves the
  // product URL unchanged.
  testsupport::writeFile(dir / "game/launcher_profiles.json", R"({"clientToken": "0a", "settings": {}})");
  testsupport::writeFile(dir / "game/launcher_settings.json", R"({"channel": "release"})");
  EXPECT_EQ(decide().printed, server.productManifestUrl() + "\n");
  EXPECT_TRUE(logged("Failed to read update preferences from "));
}

// Works without a manifest, as the address cannot be reached. With the files gone both versions
// read as "unknown", so the next check that gets a manifest updates both components.
TEST_F(ConfigurationTest, InvalidateVersionsRemovesBothVersionFiles) {
  writeVersion("game/launcher", "1.0");
  writeVersion("game/runtime/jre-x64", "17");
  auto a = arguments();
  Settings settings(a);
  brelin::net::NetQueue queue;
  testing::internal::CaptureStdout();
  LauncherConfiguration c(queue, settings, "http://127.0.0.1:1/linux.json");
  testing::internal::GetCapturedStdout();
  c.invalidateVersions();
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "game/launcher/.version", ec));
  EXPECT_FALSE(fs.exists(dir / "game/runtime/jre-x64/.version", ec));
}

}  // namespace
