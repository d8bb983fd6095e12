// The windows on a desktop with a window manager, as a player has it: Cancel and the close
// button stop an update, the windows carry the class and icon by which the desktop matches
// them to the menu entry, and the screenshots of the README are taken (kept in UI_ARTEFACTS,
// copied into docs/ by hand when the windows change).
#include "desktop_fixture.h"

namespace {

using namespace uitest;

class WindowManagerTest : public ManagedDesktopTest {
 protected:
  // What a finished update leaves: the launcher core and the runtime, complete.
  void installComponents() {
    std::error_code ec;
    for (const char* folder : {"game/launcher", "game/runtime/jre-x64"}) fs.recursive_mkdir(dir / folder, ec);
    testsupport::writeFile(dir / "game/launcher/.version", "0.9");
    testsupport::writeFile(dir / "game/runtime/jre-x64/.version", "17");
  }
  // The window that desktops group under the menu entry, with the entry's icon.
  void expectTheDesktopEntrys(const std::string& window) const {
    EXPECT_EQ(display->property(window, "WM_CLASS"),
              "WM_CLASS(STRING) = \"net.blockvale.Launcher\", \"net.blockvale.Launcher\"");
    EXPECT_NE(display->property(window, "_NET_WM_ICON").find("Icon"), std::string::npos) << "no icon";
  }
};

TEST_F(WindowManagerTest, CancelAndTheCloseButtonStopTheUpdate) {
  for (const bool closeButton : {false, true}) {
    SCOPED_TRACE(closeButton ? "the close button" : "Cancel");
    std::error_code ec;
    fs.recursive_remove(dir / "game", ec);
    installComponents();
    publish();
    const std::string core = testsupport::releaseSha1(coreContent);
    server.hold(core);
    const int before = server.requestsFor(core);
    const auto updater = startUpdater(onDisplay());
    const auto windows = display->waitForWindows(windowTitle, 1, patience);
    ASSERT_TRUE(windows.has_value()) << updater->errors();
    for (int i = 0; i < 3000 && server.requestsFor(core) == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.requestsFor(core), before);
    expectTheDesktopEntrys(windows->front());
    // Cancel is offered as the download starts: the key (Return, on Cancel) or the close
    // button is tried until the updater has ended.
    std::optional<int> status;
    for (int i = 0; i < 150 && !status; ++i) {
      if (closeButton) {
        display->closeWindow(windows->front());
      } else {
        display->pressKey(windows->front(), "Return");
      }
      status = updater->wait(200ms);
    }
    server.letGo();
    EXPECT_EQ(status, std::optional<int>(2)) << updater->errors();  // the installed versions start
    EXPECT_EQ(installed(".version"), "0.9");
  }
}

// The window of the README, with the figures of a download; Escape answers Cancel too.
TEST_F(WindowManagerTest, TheProgressWindowOffersCancel) {
  const std::string go = (dir / "go").toUnixyPath();
  ChildProcess host({WINDOW_HOST, "Updating Java runtime...", "Downloading update files...", go, "cancellable"},
                    {{"DISPLAY", display->name()},
                     {"NO_AT_BRIDGE", "1"},
                     {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" UI_LSAN_SUPPRESSIONS}},
                    (dir / "out").toUnixyPath());
  const auto windows = display->waitForWindows(windowTitle, 1, patience);
  ASSERT_TRUE(windows.has_value()) << host.errors();
  for (int i = 0; i < 3000 && host.output().find("flooded") == std::string::npos && host.running(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);  // the last figures drawn
  EXPECT_TRUE(display->screenshotWindow(windows->front(), artefact("readme-progress-window.png")));
  ASSERT_TRUE(display->pressKey(windows->front(), "Escape"));
  for (int i = 0; i < 3000 && host.output().find("cancelled") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(host.output().find("cancelled"), std::string::npos) << host.errors();
  testsupport::writeFile(dir / "go", "");
  EXPECT_EQ(host.wait(patience), std::optional<int>(0)) << host.errors();
}

// The message boxes as the player sees them: an error when nothing can start, a warning when
// the installed version starts instead.
TEST_F(WindowManagerTest, DialogsAsTheDesktopShowsThem) {
  for (const bool installedBefore : {false, true}) {
    SCOPED_TRACE(installedBefore ? "warning" : "error");
    std::error_code ec;
    fs.recursive_remove(dir / "game", ec);
    if (installedBefore) installComponents();
    publish(true);
    const auto updater = startUpdater(onDisplay());
    const std::string dialog = display->waitForDialog(windowTitle, patience).value_or("");
    ASSERT_FALSE(dialog.empty()) << updater->errors();
    expectTheDesktopEntrys(dialog);
    std::this_thread::sleep_for(300ms);  // drawn a frame after it is mapped
    const std::string shot = installedBefore ? "readme-warning-dialog.png" : "readme-error-dialog.png";
    ASSERT_TRUE(display->screenshotWindow(dialog, artefact(shot)));
    ASSERT_TRUE(display->pressKey(dialog, "Return"));
    EXPECT_EQ(updater->wait(patience), std::optional<int>(installedBefore ? 2 : 1)) << updater->errors();
  }
}

}  // namespace
