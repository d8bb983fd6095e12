// The updater's progress window and message boxes on a real X server (Xvfb), driven the way
// a player meets them: a real updater process against the release server, screenshots, and
// key presses through the X tools. Without a usable display the same runs must take the
// terminal forms. Screenshots are kept in the build folder (UI_ARTEFACTS).
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_fixture.h"
#include "http_fixture.h"
#include "installed_bundle.h"

namespace {

using namespace uitest;

// An X11 "server" on loopback TCP that takes connections and never answers them.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 40; number < 100 && display_.empty(); ++number) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 8) == 0) {
        socket_ = s;
        display_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(s);
      }
    }
  }
  ~SilentDisplay() {
    if (socket_ >= 0) ::close(socket_);
  }
  const std::string& name() const { return display_; }

 private:
  int socket_ = -1;
  std::string display_;
};

TEST_F(DesktopTest, TheProgressWindowShowsTheDownloadAndClosesWhenItEnds) {
  publish();
  server.hold(testsupport::releaseSha1(coreContent));
  const auto started = std::chrono::steady_clock::now();
  const auto updater = startUpdater(onDisplay());
  const auto windows = display->waitForWindows(windowTitle, 1, patience);
  ASSERT_TRUE(windows.has_value()) << updater->errors();
  // Kept with the screenshots, not checked: how long the player waits for the window, from
  // the start of the process (an upper bound: the search itself takes a few milliseconds).
  const auto appeared =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  testsupport::writeFile(
      brelin::filesystem::path::fromUnixyPath(artefact("window-appeared.txt")),
      "the progress window appeared " + std::to_string(appeared.count()) + " ms after the updater started\n");
  ASSERT_EQ(windows->size(), 1U);
  EXPECT_TRUE(updater->running());
  EXPECT_GE(server.requestsFor(testsupport::releaseSha1(coreContent)), 1);  // it is downloading

  const auto geometry = display->geometry(windows->front());
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->width, windowWidth);
  EXPECT_GT(geometry->height, 60);
  EXPECT_LT(geometry->height, 300);
  const std::string shot = artefact("progress-window.png");
  EXPECT_EQ(paintedScreenshot(*display, shot, geometry), geometry)
      << "the window is not drawn where it stands: " << shot;

  server.letGo();
  EXPECT_EQ(updater->wait(patience), std::optional<int>(0)) << updater->errors();
  EXPECT_EQ(installed("liblauncher.so"), coreContent);
  EXPECT_TRUE(display->windows(windowTitle).empty());
  // The terminal form stayed silent.
  EXPECT_EQ(updater->errors().find("Updating Blockvale launcher..."), std::string::npos) << updater->errors();
}

TEST_F(DesktopTest, LongAndBrokenTextsAreShortenedAndNeverWidenTheWindow) {
  const std::string title = "Mise à jour de Blockvale — ブロックヴェイル 🎮 " + std::string(300, 'T');
  const std::string status = "Downloading \xff\xfe invalid bytes and a very long path /" + std::string(4000, 's');
  EXPECT_EQ(showWindowHost(title, status, "long-texts.png"), "");  // no GTK warnings about the texts
}

TEST_F(DesktopTest, TheFiguresOfADownloadAreShownUnderTheBar) {
  // The screenshot of the README.
  showWindowHost("Updating Java runtime...", "Downloading update files...", "progress-figures.png");
}

// Failures the player is told about with a message box: the box waits for "OK".
struct MessageCase {
  const char* name;
  bool brokenCore;
  bool unusableWorkFolder;
  const char* text;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MessageBoxTest : public DesktopTest, public ::testing::WithParamInterface<MessageCase> {
 protected:
  std::unique_ptr<ChildProcess> startFailingUpdater(const Environment& displayEnvironment) {
    publish(GetParam().brokenCore);
    if (!GetParam().unusableWorkFolder) return startUpdater(displayEnvironment);
    // A work folder that cannot be made (its parent is a file), named in bytes that are not UTF-8.
    testsupport::writeFile(dir / "file", "");
    return startUpdater(displayEnvironment, (dir / "file").toUnixyPath() +
                                                "/Bl\xf6"
                                                "ckvale");
  }
  std::string terminalForm() const { return windowTitle + ": " + GetParam().text; }
};

TEST_P(MessageBoxTest, OnTheDesktopItIsADialogThatWaitsForOk) {
  const auto updater = startFailingUpdater(onDisplay());
  const std::string dialog = display->waitForDialog(windowTitle, patience).value_or("");
  ASSERT_FALSE(dialog.empty()) << updater->errors();
  const std::string shot = artefact(std::string("message-box-") + GetParam().name + ".png");
  EXPECT_TRUE(paintedScreenshot(*display, shot, std::nullopt).has_value());
  EXPECT_TRUE(updater->running()) << "the updater did not wait for the dialog";

  ASSERT_TRUE(display->pressKey(dialog, "Return"));
  EXPECT_EQ(updater->wait(patience), std::optional<int>(1)) << updater->errors();
  EXPECT_EQ(updater->errors().find(terminalForm()), std::string::npos) << updater->errors();
}

TEST_P(MessageBoxTest, WithoutADisplayItGoesToTheTerminal) {
  const auto updater = startFailingUpdater({});
  EXPECT_EQ(updater->wait(patience), std::optional<int>(1)) << updater->errors();
  EXPECT_NE(updater->errors().find(terminalForm()), std::string::npos) << updater->errors();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MessageBoxTest,
    ::testing::Values(MessageCase{"update", true, false, "Unable to update the Blockvale Game Launcher"},
                      MessageCase{"work-folder", false, true, "Cannot start Blockvale in"}),
    [](const auto& param) { return std::string(param.param.name) == "update" ? "UpdateFails" : "UnusableWorkFolder"; });

// A first start without the download service: the entry tells why in a dialog, and its log
// keeps what the dialog said.
TEST_F(DesktopTest, AFirstStartWithoutTheServiceShowsWhyInADialog) {
  testsupport::HttpFixture untrusted(true);
  untrusted.on("/linux.json",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const testsupport::InstalledBundle bundle(dir / "installed");
  struct Row {
    const char* name;
    std::string manifestUrl;
    std::string caBundle;
    std::string cause;
  };
  for (const Row& r : {Row{"offline", testsupport::serviceDownUrl(), testsupport::TestCertificates::get().caFile,
                           "Could not reach the Blockvale download service (connection refused)."},
                       Row{"untrusted", untrusted.url("/linux.json"), "/etc/ssl/certs/ca-certificates.crt",
                           "The download service's certificate is not trusted. Check that this computer's date and "
                           "time are right and, behind a proxy that inspects secure connections, that the proxy's "
                           "certificate is installed (or named by CURL_CA_BUNDLE)."}}) {
    SCOPED_TRACE(r.name);
    const testsupport::Player player(dir / r.name);
    testsupport::Environment environment = player.environment(r.manifestUrl, std::nullopt);
    environment["DISPLAY"] = display->name();
    environment["CURL_CA_BUNDLE"] = r.caBundle;
    environment["NO_AT_BRIDGE"] = "1";
    environment["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" UI_LSAN_SUPPRESSIONS;
    ChildProcess launcher({bundle.launcher()}, environment, (dir / "out").toUnixyPath());
    const std::string dialog = display->waitForDialog(windowTitle, patience).value_or("");
    ASSERT_FALSE(dialog.empty()) << launcher.errors();
    EXPECT_TRUE(paintedScreenshot(*display, artefact(std::string("first-start-") + r.name + ".png"), std::nullopt));
    EXPECT_TRUE(launcher.running()) << "the launcher did not wait for the dialog";
    ASSERT_TRUE(display->pressKey(dialog, "Return"));
    EXPECT_EQ(launcher.wait(patience), std::optional<int>(1)) << launcher.errors();
    const std::string log = player.log();
    // One statement is one line of the log: the dialog's line breaks are written escaped.
    EXPECT_NE(log.find("Unable to download Blockvale. Please try again later.\\n\\n" + r.cause +
                       "\\n\\nHelp: " + BuildConfig.helpUrl),
              std::string::npos)
        << log;
    EXPECT_EQ(launcher.errors().find("Unable to download Blockvale"), std::string::npos)
        << "not in the terminal form too";
  }
}

// Displays that cannot be used: the update runs with the terminal form, silently.
TEST_F(DesktopTest, WithoutAUsableDisplayTheTerminalFormIsUsed) {
  const SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  const std::vector<std::pair<const char*, Environment>> cases{
      {"no display", {}},
      {"empty names", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}},
      {"no server on that display", {{"DISPLAY", ":97"}}},
      {"a name that is no display", {{"DISPLAY", "not a display"}}},
      {"a Wayland socket that is not there", {{"WAYLAND_DISPLAY", "wayland-nowhere"}}},
      {"a display that never answers", {{"DISPLAY", silent.name()}}},
  };
  for (const auto& [name, environment] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs.recursive_remove(dir / "game", ec);
    publish();
    const auto updater = startUpdater(environment);
    ASSERT_EQ(updater->wait(patience), std::optional<int>(0)) << updater->errors();
    EXPECT_EQ(installed("liblauncher.so"), coreContent);
    const std::string errors = updater->errors();
    EXPECT_NE(errors.find("Updating Blockvale launcher..."), std::string::npos) << errors;
    for (const char* noise : {"Gtk", "GLib", "cannot open display", "Gdk"}) {
      EXPECT_EQ(errors.find(noise), std::string::npos) << errors;
    }
  }
}

}  // namespace
