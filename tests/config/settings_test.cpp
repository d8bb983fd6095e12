/*
 * Builds Settings from argument lists inside a fake installation and checks the folders, options
 * and messages that result. Constructing the object has effects outside it: the launcher's version
 * is appended to the caller's list, and folders are created. Environment variables therefore have
 * to be set first, and the list has to be a variable that can grow. Folders that cannot be used do
 * not throw; two check methods report them and leave their text in error fields.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config/build_config.h"
#include "fake_install.h"
#include "fs/posix_filesystem.h"

namespace {

using brelin::filesystem::path;
using V = std::vector<std::string>;

class SettingsTest : public ::testing::Test {
 protected:
  testsupport::FakeInstall install{"app/Contents"};
  // Only another name for the folder the installation owns. It stands after install because
  // members are initialised in the order of their declaration.
  const testsupport::TempDir& home = install.dir;
  brelin::filesystem::posix_filesystem fs;
};

TEST_F(SettingsTest, Defaults) {
  V a = install.arguments({});
  Settings s(a);
  // The constructor put the option and its value at the end of the list, so the list now holds two
  // elements more than were passed in.
  EXPECT_EQ(a.back(), BuildConfig.version);
  EXPECT_EQ(a[a.size() - 2], "--nativeLauncherVersion");
  EXPECT_EQ(s.applicationDir, home / "app/Contents");
  EXPECT_TRUE(s.checkValidApplicationDirectory());
  std::error_code ec;
  // The current folder belongs to the whole process, so this change is also seen outside the
  // object.
  EXPECT_EQ(fs.getcwd(ec),
            fs.absolute_path(home / "app/Contents", ec));  // the current folder is the application folder
  EXPECT_EQ(s.workDir, home / "data/blockvale");
  EXPECT_TRUE(s.checkValidStartDirectory());
  EXPECT_EQ(s.launcherDir, home / "data/blockvale/launcher");
  EXPECT_EQ(s.javaFolderName, "jre-x64");
  EXPECT_EQ(s.javaDir, home / "data/blockvale/runtime/jre-x64");
  EXPECT_EQ(s.tmpDir, home / "cache/blockvale");
  for (const char* made : {"cache/blockvale", "data/blockvale", "data/blockvale/launcher"}) {
    EXPECT_EQ(fs.status(home / made, ec).type, brelin::filesystem::file_type::directory) << made;
  }
  // Mode 0700 keeps the cache folder closed to everyone but its owner.
  EXPECT_EQ(fs.symlink_details(home / "cache/blockvale", ec).mode, 0700u);
  EXPECT_FALSE(s.lockDir.has_value());
  EXPECT_EQ(s.updateMode, UpdateBehaviour::Normal);
  EXPECT_EQ(s.launcherJarName, "launcher.jar");
  EXPECT_EQ(s.javaMainClass, "net.blockvale.launcher.Main");
}

// Downloads are staged in the player's cache folder; the shared temporary folder only when
// there is no home to keep one in.
TEST_F(SettingsTest, TheTemporaryFolderIsThePlayersCache) {
  struct Row {
    const char* what;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    path expected;
  };
  for (const Row& r :
       {Row{"XDG_CACHE_HOME", (home / "xdg").toUnixyPath(), (home / "h").toUnixyPath(), home / "xdg/blockvale"},
        Row{"the home's .cache", std::nullopt, (home / "h").toUnixyPath(), home / "h/.cache/blockvale"},
        Row{"a relative XDG_CACHE_HOME is not one", "relative", (home / "h").toUnixyPath(),
            home / "h/.cache/blockvale"},
        Row{"no home", std::nullopt, std::nullopt, home / "tmp/BlockvaleLauncher"}}) {
    // An empty optional stands for a variable that is not set. Both are written for each row, so
    // nothing is carried over from the row before.
    install.env.set("XDG_CACHE_HOME", r.cache);
    install.env.set("HOME", r.home);
    V a = install.arguments({});
    Settings s(a);
    EXPECT_EQ(s.tmpDir, r.expected) << r.what;
    std::error_code ec;
    const auto made = fs.symlink_details(r.expected, ec);
    EXPECT_EQ(made.type, brelin::filesystem::file_type::directory) << r.what;
    EXPECT_EQ(made.mode, 0700u) << r.what;
  }
  // A folder named on the command line is taken as it is.
  V a = install.arguments({"--tmpDir=" + (home / "given").toUnixyPath()});
  Settings s(a);
  EXPECT_EQ(s.tmpDir, home / "given");
}

TEST_F(SettingsTest, OptionRules) {
  struct Row {
    V extra;
    std::string workDir;  // relative to the temporary folder; empty: the default
    UpdateBehaviour mode;
  };
  const std::string w = (home / "w").toUnixyPath();
  // Option names match in any case, and a value follows either after an equals sign or as the next
  // argument. Skipping wins over repairing in whichever order they come, and naming a launcher
  // folder implies skipping.
  for (const Row& r : {
           Row{{"--WORKDIR=" + w}, "w", UpdateBehaviour::Normal},
           Row{{"--workdir", w}, "w", UpdateBehaviour::Normal},
           Row{{"--workDirectory=" + w}, "w", UpdateBehaviour::Normal},
           Row{{"--skipUpdate", "--repair"}, "", UpdateBehaviour::Skip},
           Row{{"--repair", "--skipUpdate"}, "", UpdateBehaviour::Skip},
           Row{{"--repair"}, "", UpdateBehaviour::Repair},
           Row{{"--REPAIR=yes"}, "", UpdateBehaviour::Repair},
           Row{{"--launcherComponentDir=" + (home / "l").toUnixyPath()}, "", UpdateBehaviour::Skip},
       }) {
    V a = install.arguments(r.extra);
    Settings s(a);
    EXPECT_EQ(s.workDir, r.workDir.empty() ? home / "data/blockvale" : home / r.workDir) << r.extra[0];
    EXPECT_EQ(s.updateMode, r.mode) << r.extra[0];
  }
  // Mixes both ways of giving a value in one list, so taking the wrong number of arguments for one
  // option would disturb the next.
  V l = install.arguments({"--launcherComponentDir=" + (home / "l").toUnixyPath(), "--lockDir",
                           (home / "lock").toUnixyPath(), "--tmpDir=" + (home / "t").toUnixyPath()});
  Settings s(l);
  EXPECT_EQ(s.launcherDir, home / "l");
  ASSERT_TRUE(s.lockDir.has_value());
  EXPECT_EQ(*s.lockDir, home / "lock");
  EXPECT_EQ(s.tmpDir, home / "t");
}

TEST_F(SettingsTest, AnOptionWithoutValueIsIgnored) {
  // The option stands last on purpose. After construction the list is 0 program, 1 and 2 startup
  // path, 3 --workDir, 4 --nativeLauncherVersion, 5 the version, so the next element after
  // --workDir is another option.
  V a{"/x/blockvale-launcher", "--nativeStartupPath", (home / "app/Contents").toUnixyPath(), "--workDir"};
  Settings s(a);
  EXPECT_EQ(s.workDir, home / "data/blockvale");  // not the appended "--nativeLauncherVersion"
  // Index 3 is followed by an option and has no value, index 4 yields the version, and index 5 has
  // nothing behind it.
  EXPECT_EQ(s.parseCommandLineArgument(3), std::nullopt);
  EXPECT_EQ(s.parseCommandLineArgument(a.size() - 2), BuildConfig.version);
  EXPECT_EQ(s.parseCommandLineArgument(a.size() - 1), std::nullopt);
}

TEST_F(SettingsTest, RelativeWorkDirIsUnderTheApplicationFolder) {
  V a = install.arguments({"--workDir=games/bv"});
  Settings s(a);
  std::error_code ec;
  // The folder already exists before the check method is called, so it was made during
  // construction.
  EXPECT_EQ(fs.status(home / "app/Contents/games/bv", ec).type, brelin::filesystem::file_type::directory);
  EXPECT_TRUE(s.checkValidStartDirectory());
}

TEST_F(SettingsTest, UnusableFoldersAreReportedNotThrown) {
  testsupport::writeFile(home / "file", "x");
  // Two different failures at once: the application folder does not exist, and the work folder
  // would lie below a regular file. Each must be kept in its own error field.
  V a{"/x/blockvale-launcher", "--nativeStartupPath", (home / "missing").toUnixyPath(), "--workDir",
      (home / "file/sub").toUnixyPath()};
  Settings s(a);
  EXPECT_FALSE(s.checkValidApplicationDirectory());
  EXPECT_EQ(s.applicationDirectoryError, "Cannot access application directory \"" + (home / "missing").toUnixyPath() +
                                             "\". Error message: No such file or directory");
  EXPECT_FALSE(s.checkValidStartDirectory());
  EXPECT_EQ(s.startDirectoryError,
            "Cannot start Blockvale in \"" + (home / "file/sub").toUnixyPath() +
                "\": the specified path is not a valid directory. Error message: \"Not a directory\"");
}

TEST_F(SettingsTest, JavaArguments) {
  V none = install.arguments({});
  EXPECT_EQ(Settings(none).getJavaArguments(), (V{"--nativeStartupPath", (home / "app/Contents").toUnixyPath(),
                                                  "--nativeLauncherVersion", BuildConfig.version}));
  V a{"/x/launcher",
      "positional",
      "--repair",
      "--repair=1",
      "--skipUpdate",
      "x",
      "--nativeStartupPath",
      (home / "app/Contents").toUnixyPath()};
  // The program name, the leading positional argument and the bare --repair and --skipUpdate are
  // gone. The form --repair=1 and the later x are passed on in their old order, followed by the
  // appended version.
  EXPECT_EQ(Settings(a).getJavaArguments(),
            (V{"--repair=1", "x", "--nativeStartupPath", (home / "app/Contents").toUnixyPath(),
               "--nativeLauncherVersion", BuildConfig.version}));
}

TEST_F(SettingsTest, MessagesNameTheGame) {
  V a = install.arguments({});
  Settings s(a);
  EXPECT_EQ(s.messageBoxTitle, "Blockvale Launcher");
  EXPECT_EQ(
      s.startRuntimeFailedMessage,
      "Unable to start the Blockvale Runtime Environment. This is most likely caused by a corruption. Please try to "
      "reinstall Blockvale.");
  EXPECT_EQ(s.downloadFailedMessage, "Unable to download Blockvale. Please try again later.");
  EXPECT_EQ(s.relaunchFailedMessage, "Unable to relaunch the Blockvale bootstrap");
  EXPECT_EQ(s.updateLauncherFailedMessage, s.updateGameLauncherFailedMessage);
  EXPECT_EQ(s.networkInitFailedMessage, "Unable to initialize the network library.");
  // Text just put in is not searched again. A replacement that contains the pattern would
  // otherwise never come to an end.
  EXPECT_EQ(Settings::replaceString("a<game>b<game>", "<game>", "<game><game>"), "a<game><game>b<game><game>");
  EXPECT_EQ(Settings::getApplicationName(), "Blockvale launcher");
}

TEST(BuildConfig, ValuesOfThisBuild) {
  EXPECT_FALSE(BuildConfig.version.empty());
  // Only the shape is checked, as the values change from build to build: 40 characters are a SHA-1
  // commit id in hex, and 20 are a UTC time such as YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(BuildConfig.commitId.size(), 40u);
  EXPECT_EQ(BuildConfig.buildTime.size(), 20u);
  EXPECT_EQ(BuildConfig.buildTime.back(), 'Z');
  EXPECT_TRUE(BuildConfig.manifestUrl.ends_with("/linux.json")) << BuildConfig.manifestUrl;
  EXPECT_EQ(BuildConfig.productName, "blockvale");
}

}  // namespace
