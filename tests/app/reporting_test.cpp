// Error reports as the studio receives them, from the bundle's programs run as a player
// runs them: an event raised just before a program ends arrives before it exits, the
// updater reports as the entry does, and a report service that never answers costs a
// bounded wait and never a crash.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "config/build_config.h"
#include "http_fixture.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Player;
using testsupport::serviceDownUrl;

struct Event {
  std::string release;
  std::string message;
};

class ReportingTest : public ::testing::Test {
 protected:
  static constexpr int players = 10;

  ReportingTest() {
    reports.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": "fc6d8c0c43fc4630ad850ee518f1b9d0"})", "application/json");
    });
  }

  // Starts the launcher of every player at once and returns their exit statuses (-1: killed
  // by a signal; nullopt: still running after a minute).
  std::vector<std::optional<int>> runPlayers(const std::string& manifestUrl, const std::string& reportHost) {
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < players; ++i) {
      const auto folder = dir / ("player" + std::to_string(i));
      Player player(folder);
      runs.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{bundle.launcher()},
                                                    player.environment(manifestUrl, reportHost), folder.toUnixyPath()));
    }
    std::vector<std::optional<int>> statuses;
    for (auto& run : runs) statuses.push_back(run->wait(60s));
    return statuses;
  }

  std::string reportHost() const { return "127.0.0.1:" + std::to_string(reports.port()); }
  std::string silentHost() const { return "127.0.0.1:" + std::to_string(silent.port()); }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& r : reports.received()) {
      Json::Value v;
      std::istringstream in(r.body);
      if (Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) {
        out.push_back({v["release"].asString(), v["message"].asString()});
      }
    }
    return out;
  }
  int eventsWith(const std::string& release, const std::string& text) const {
    int n = 0;
    for (const Event& e : events()) n += e.release == release && e.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::TempDir dir;
  testsupport::InstalledBundle bundle{dir / "installed"};
  testsupport::HttpFixture reports{true};
  testsupport::SilentServer silent;
  testsupport::ReleaseServer server;
  const std::string entry = "launcher-bootstrap@" + BuildConfig.version;
  const std::string updater = "launcher-updater@" + BuildConfig.version;
};

TEST_F(ReportingTest, AFailedCoreStartDeliversItsEventBeforeTheProcessEnds) {
  for (const auto& status : runPlayers(serviceDownUrl(), reportHost())) EXPECT_EQ(status, std::optional<int>(1));
  EXPECT_EQ(eventsWith(entry, "Could not get manifest from tessel backend."), players);
  // Raised right before the entry ends.
  EXPECT_EQ(eventsWith(entry, "Could not determine absolute path for the JRE executable!"), players);
}

TEST_F(ReportingTest, AFailedUpdateDeliversTheEventsOfTheUpdaterAndOfTheEntry) {
  testsupport::publishBrokenCore(server);
  for (const auto& status : runPlayers(server.productManifestUrl(), reportHost())) {
    EXPECT_EQ(status, std::optional<int>(1));
  }
  EXPECT_EQ(eventsWith(updater, "Updating common component failed!"), players);
  EXPECT_EQ(eventsWith(entry, "Updater failed for some reason... exiting with error."), players);
  // The updater's reasons are in its own log as well.
  const Player first(dir / "player0");
  const std::string log = first.log("updater_log.txt");
  EXPECT_NE(log.find("[Error: "), std::string::npos) << log;
  EXPECT_NE(log.find("Updating common component failed!"), std::string::npos) << log;
}

TEST_F(ReportingTest, AServiceThatNeverAnswersCostsABoundedWaitAndNoCrash) {
  testsupport::publishBrokenCore(server);
  for (const std::string& manifest : {serviceDownUrl(), server.productManifestUrl()}) {
    SCOPED_TRACE(manifest);
    const auto started = std::chrono::steady_clock::now();
    for (const auto& status : runPlayers(manifest, silentHost())) EXPECT_EQ(status, std::optional<int>(1));
    // Each program waits for its reports at most 3 s, not for the uploads' own 20 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
  EXPECT_GE(silent.accepted(), players);
}

// A name server that never answers (the report service's name is asked of it) costs each
// program the 3 s it gives its reports at its end, not the time the resolver would wait. The
// programs run in a mount namespace of their own, whose resolver configuration names it.
TEST_F(ReportingTest, ANameServerThatNeverAnswersDoesNotHoldTheEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  testsupport::SilentNameServer names;
  const auto resolver = dir / "resolv.conf";
  testsupport::writeFile(resolver, "nameserver " + names.address() + "\noptions timeout:30 attempts:3\n");
  testsupport::publishBrokenCore(server);
  const auto folder = dir / "player";
  Player player(folder);
  const std::vector<std::string> argv{"/usr/bin/unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"",
                                      resolver.toUnixyPath(),
                                      bundle.launcher()};
  const auto started = std::chrono::steady_clock::now();
  ChildProcess run(
      argv, player.environment(server.productManifestUrl(), "reports.blockvale.test:" + std::to_string(reports.port())),
      folder.toUnixyPath());
  EXPECT_EQ(run.wait(60s), std::optional<int>(1)) << run.errors();
  // The updater and the entry, one after the other.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_TRUE(names.asked());
  EXPECT_NE(player.log().find("Error reports still on their way after 3000 ms are given up."), std::string::npos)
      << player.log();
}

}  // namespace
