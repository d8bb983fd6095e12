#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "environment.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "platform/file.h"
#include "platform/proxy_information.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
namespace platform = brelin::platform;

// A bundle is a folder named *.app that holds Contents/MacOS/<executable>; the updater's
// nested bundle belongs to the one around it, never to itself.
TEST(Platform, BundleRules) {
  testsupport::TempDir dir;
  const std::string updater = "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater";
  for (const std::string& file : std::vector<std::string>{
           "Blockvale.app/Contents/MacOS/blockvale-launcher", "Blockvale.app/" + updater, "Other.app/Contents/MacOS/x",
           "Bare.app/" + updater, "home/" + updater, "home/Contents/MacOS/blockvale-launcher", "bin/blockvale-launcher",
           ".app/Contents/MacOS/x"}) {
    std::error_code ec;
    brelin::filesystem::posix_filesystem().recursive_mkdir((dir / file).parent_path(), ec);
    testsupport::writeFile(dir / file, "#!/bin/sh\n");
  }
  struct Row {
    std::string executable;
    std::optional<std::string> bundle;
  };
  const Row rows[] = {
      {"Blockvale.app/Contents/MacOS/blockvale-launcher", "Blockvale.app"},
      {"Blockvale.app/" + updater, "Blockvale.app"},  // started by hand: the outer bundle
      {"Other.app/Contents/MacOS/x", "Other.app"},
      {"Bare.app/" + updater, std::nullopt},  // no entry beside it: not an application
      {"home/" + updater, std::nullopt},      // a copy of Contents in a home folder
      {"home/Contents/MacOS/blockvale-launcher", std::nullopt},
      {"Missing.app/Contents/MacOS/ghost", std::nullopt},  // nothing on disk
      {"bin/blockvale-launcher", std::nullopt},
      {".app/Contents/MacOS/x", std::nullopt},
  };
  for (const Row& r : rows) {
    const auto bundle = platform::bundleOfExecutable(dir / r.executable);
    ASSERT_EQ(bundle.has_value(), r.bundle.has_value()) << r.executable;
    if (bundle) {
      EXPECT_EQ(*bundle, dir / *r.bundle) << r.executable;
    }
  }
  EXPECT_FALSE(platform::bundleOfExecutable(path::fromUnixyPath("/Contents/MacOS/x")).has_value());
  EXPECT_EQ(platform::updaterOfBundle(dir / "Blockvale.app"), dir / ("Blockvale.app/" + updater));
  // The test program itself lives in the build tree, in no bundle.
  EXPECT_FALSE(platform::getMainBundlePath().has_value());
  const path self = platform::getApplicationExecutableName({});
  EXPECT_EQ(self.components.back(), "platform_test");
  EXPECT_EQ(platform::getApplicationDir({}), self.parent_path());
}

TEST(Platform, ExactOptionsForExecutableAndStartupPath) {
  testsupport::LogCapture log;
  // Capturing has to begin before the call; GetCapturedStderr ends it and returns what was written
  // in between.
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::getApplicationExecutableName({"x", "--nativeExecutable", "/a/b"}), path::fromUnixyPath("/a/b"));
  // A note for the log only: the terminal shows the progress line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(log.contains("] Found executable path: /a/b"));
  // The option stands last and has no value after it, so the lookup falls back to the running
  // program.
  EXPECT_EQ(platform::getApplicationExecutableName({"x", "--nativeExecutable"}).components.back(), "platform_test");
  EXPECT_EQ(platform::getApplicationDir({"x", "--nativeStartupPath", "/s"}), path::fromUnixyPath("/s"));
  // The value must be the next argument: the form joined by "=" is not recognised.
  EXPECT_NE(platform::getApplicationDir({"x", "--nativeStartupPath=/s"}), path::fromUnixyPath("/s"));
}

TEST(Platform, DataFolderFollowsXdg) {
  testsupport::ScopedEnvironment env;
  env.set("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(platform::getAppDataFolder("blockvale"), path::fromUnixyPath("/data/home/blockvale"));
  // The XDG rules accept absolute paths only, so a relative value counts as unset and HOME
  // decides.
  env.set("XDG_DATA_HOME", "relative/is/ignored");
  env.set("HOME", "/home/player");
  EXPECT_EQ(platform::getAppDataFolder("blockvale"), path::fromUnixyPath("/home/player/.local/share/blockvale"));
  env.set("XDG_DATA_HOME", std::nullopt);
  // With neither variable there is no base to build on, and the result is an empty path, not one
  // relative to the working folder.
  env.set("HOME", std::nullopt);
  EXPECT_TRUE(platform::getAppDataFolder("blockvale").empty());
}

TEST(Platform, SystemFacts) {
  EXPECT_TRUE(platform::getOSFriendlyName().starts_with("Linux "));
  EXPECT_FALSE(platform::getOSVersion().empty());
  EXPECT_EQ(platform::getOSArchitecture(), "x86_64");
  EXPECT_TRUE(platform::isLinux());
  EXPECT_FALSE(platform::isOSX());
  EXPECT_EQ(path::fromUnixyPath("/r/jre-x64") / platform::getJavaExecutablePath(),
            path::fromUnixyPath("/r/jre-x64/bin/java"));
  EXPECT_EQ(platform::getUserAgent("BlockvaleLauncherBootstrap", "795"), "BlockvaleLauncherBootstrap/795(" +
                                                                             platform::getOSFriendlyName() + "; " +
                                                                             platform::getOSVersion() + "; x86_64)");
  EXPECT_TRUE(ProxyInformation::instance.host.empty());
}

TEST(Platform, MessageBoxWithoutDesktopGoesToStandardError) {
  testing::internal::CaptureStderr();
  // The text is the first argument and the title the second, but the printed line puts the title
  // first.
  platform::showMessageBox("Unable to start Blockvale", "Blockvale Launcher");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Blockvale Launcher: Unable to start Blockvale\n");
}

TEST(File, LaunchApplicationRunsARealChild) {
  testsupport::TempDir dir;
  const path script = dir / "record.sh";
  testsupport::writeFile(
      script, "#!/bin/sh\npwd > \"$0.out\"\nfor a in \"$@\"; do echo \"[$a]\" >> \"$0.out\"; done\nexit 3\n");
  ::chmod(script.toUnixyPath().c_str(), 0755);
  std::error_code ec;
  brelin::filesystem::posix_filesystem().recursive_mkdir(dir / "work dir", ec);

  File program(script);
  EXPECT_TRUE(program.launchApplication({"one", "two words", "--x=3"}, (dir / "work dir").toUnixyPath(), true));
  const std::string real = brelin::filesystem::posix_filesystem().absolute_path(dir / "work dir", ec).toUnixyPath();
  EXPECT_EQ(testsupport::readFile(dir / "record.sh.out"), real + "\n[one]\n[two words]\n[--x=3]\n");

  const File::Launched waited = program.launch({}, "", true);
  EXPECT_TRUE(waited.started);
  EXPECT_EQ(waited.exitStatus, 3);

  const File::Launched missing = File(dir / "nothing").launch({}, "", true);
  EXPECT_FALSE(missing.started);
}

TEST(File, Operations) {
  testsupport::TempDir dir;
  File folder(dir / "f");
  EXPECT_FALSE(folder.exist());
  EXPECT_TRUE(folder.mkDir());
  EXPECT_TRUE(folder.mkDir());  // already there
  EXPECT_TRUE(folder.isDirectory());
  EXPECT_FALSE(File(folder).openFile(std::ios::out));  // a folder is not opened
  EXPECT_TRUE(File(dir / "a/b/c").mkDirs());

  // Lies inside folder, which matters for the removal at the end.
  File data(folder, path::fromUnixyPath("data.bin"));
  EXPECT_TRUE(data.openFile(std::ios::out | std::ios::binary));
  data.write("abc", 3);
  data.flush();
  // Closed before the copy below, so the three bytes have left the stream's buffer.
  data.close();
  EXPECT_TRUE(data.isFile());
  EXPECT_TRUE(data.copy(dir / "copy.bin"));
  EXPECT_EQ(testsupport::readFile(dir / "copy.bin"), "abc");
  testsupport::writeFile(dir / "empty.bin", "");
  // Given old content on purpose: a copy that skipped empty sources would leave "old" in place.
  testsupport::writeFile(dir / "stale.bin", "old");
  EXPECT_TRUE(File(dir / "empty.bin").copy(dir / "stale.bin"));  // an empty file copies too
  EXPECT_EQ(testsupport::readFile(dir / "stale.bin"), "");
  EXPECT_FALSE(File(dir / "missing").copy(dir / "nowhere.bin"));
  // copy does not create the folders its target needs.
  EXPECT_FALSE(File(dir / "empty.bin").copy(dir / "no/such/folder/x"));
  EXPECT_TRUE(File(dir / "copy.bin").move(dir / "moved.bin"));
  EXPECT_FALSE(File(dir / "copy.bin").exist());
  EXPECT_FALSE(File(dir / "missing").move(dir / "x"));
  // The folder still holds data.bin, so remove has to take the contents along.
  EXPECT_TRUE(folder.remove());
  EXPECT_FALSE(folder.exist());
}

}  // namespace
