// What the desktop tests share: an X server of their own (with a window manager for the
// tests that need one, as a player's desktop has), a release server, the updater as the
// entry starts it, the window host, and screenshots kept in the build folder (UI_ARTEFACTS).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "release_server.h"
#include "temp_dir.h"
#include "x_display.h"

namespace uitest {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReleaseItem;
using Environment = std::map<std::string, std::optional<std::string>>;

inline const std::string windowTitle = "Blockvale Launcher";
inline constexpr int windowWidth = 480;
inline constexpr auto patience = 30s;

inline std::string artefact(const std::string& name) {
  std::error_code ec;
  brelin::filesystem::posix_filesystem().recursive_mkdir(brelin::filesystem::path::fromUnixyPath(UI_ARTEFACTS), ec);
  return std::string(UI_ARTEFACTS) + "/" + name;
}

// A window is mapped a frame before it is drawn: screenshots are taken until the painted
// part of the screen is `expected` (any painted part when nullopt), or patience ends.
inline std::optional<Box> paintedScreenshot(const XDisplay& display, const std::string& file,
                                            const std::optional<Box>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::optional<Box> painted;
  while (std::chrono::steady_clock::now() < deadline) {
    if (display.screenshot(file)) painted = paintedBox(file);
    if (painted && (!expected || painted == expected)) break;
    std::this_thread::sleep_for(20ms);
  }
  return painted;
}

// One X server for all the tests of a suite.
template <bool WithWindowManager>
class OnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display = new XDisplay(WithWindowManager); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(display->ok()) << "Xvfb (or its window manager) did not start";
    std::error_code ec;
    for (const char* folder : {"data", "tmp", "out", "bundle/Contents/MacOS"}) fs.recursive_mkdir(dir / folder, ec);
  }

  // The three components: the bootstrap current, the launcher core and the runtime new.
  void publish(bool brokenCore = false) {
    const engine::UpdateEntry b =
        server.publish("b", {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "bootstrap", true}});
    engine::UpdateEntry c = server.publish("c1", {{ReleaseItem::File, "liblauncher.so", coreContent, false}});
    if (brokenCore) c.releaseManifestSha1 = std::string(40, 'e');
    const engine::UpdateEntry j = server.publish("j17", {{ReleaseItem::File, "bin/java", "java 17", true}});
    using testsupport::productRelease;
    server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) +
                              ", \"launcher-core\": " + productRelease("1", c) +
                              ", \"jre-x64\": " + productRelease("17", j) + "}");
  }

  // The updater as the entry starts it, on `displayName` (nullopt: no display at all).
  std::unique_ptr<ChildProcess> startUpdater(const Environment& displayEnvironment,
                                             const std::string& workDir = std::string()) {
    const std::string bundle = (dir / "bundle").toUnixyPath();
    Environment environment{{"XDG_DATA_HOME", (dir / "data").toUnixyPath()},
                            {"TMPDIR", (dir / "tmp").toUnixyPath()},
                            {"XDG_CACHE_HOME", (dir / "cache").toUnixyPath()},
                            {"NO_AT_BRIDGE", "1"},
                            {"DISPLAY", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" UI_LSAN_SUPPRESSIONS}};
    for (const auto& [name, value] : displayEnvironment) environment[name] = value;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{UPDATER_HOST, server.productManifestUrl(), "--nativePath", bundle,
                                 "--nativeStartupPath", bundle + "/Contents", "--nativeExecutable",
                                 bundle + "/Contents/MacOS/blockvale-launcher", "--workDir",
                                 workDir.empty() ? (dir / "game").toUnixyPath() : workDir},
        environment, (dir / "out").toUnixyPath());
  }

  Environment onDisplay() const { return {{"DISPLAY", display->name()}}; }

  // The window host with these texts: four threads report a million progress values and
  // then a download; the window takes them all, keeps its width and is drawn where it
  // stands (`shot`). Returns what the host wrote on standard error.
  std::string showWindowHost(const std::string& title, const std::string& status, const std::string& shot) {
    const std::string go = (dir / "go").toUnixyPath();
    std::error_code ec;
    fs.remove(dir / "go", ec);
    ChildProcess host({WINDOW_HOST, title, status, go},
                      {{"DISPLAY", display->name()},
                       {"NO_AT_BRIDGE", "1"},
                       {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" UI_LSAN_SUPPRESSIONS}},
                      (dir / "out").toUnixyPath());
    const auto windows = display->waitForWindows(windowTitle, 1, patience);
    EXPECT_TRUE(windows.has_value()) << host.errors();
    for (int i = 0; i < 3000 && host.output().find("flooded") == std::string::npos && host.running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(host.output().find("flooded"), std::string::npos) << host.errors();
    if (windows) {
      const auto geometry = display->geometry(windows->front());
      EXPECT_TRUE(geometry.has_value());
      if (geometry) {
        EXPECT_EQ(geometry->width, windowWidth);
        EXPECT_EQ(paintedScreenshot(*display, artefact(shot), geometry), geometry) << shot;
      }
    }
    testsupport::writeFile(dir / "go", "");
    EXPECT_EQ(host.wait(patience), std::optional<int>(0)) << host.errors();
    return host.errors();
  }

  std::string installed(const std::string& file) const { return testsupport::readFile(dir / "game/launcher" / file); }

  inline static XDisplay* display = nullptr;
  const std::string coreContent = "the launcher core";
  const brelin::filesystem::posix_filesystem fs;
  testsupport::TempDir dir;
  testsupport::ReleaseServer server;
};

using DesktopTest = OnDesktop<false>;
using ManagedDesktopTest = OnDesktop<true>;

}  // namespace uitest
