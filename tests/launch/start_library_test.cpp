#include "launch/start_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/build_config.h"
#include "fake_install.h"
#include "fresh_process.h"
#include "fs/posix_filesystem.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
using V = std::vector<std::string>;

class StartLibraryTest : public ::testing::Test {
 protected:
  StartLibraryTest() {
    std::error_code ec;
    // StartLibrary fails when there is no runtime below the work folder, so every test begins with
    // one in place.
    fs.recursive_mkdir(dir / "game/runtime/jre-x64/bin", ec);
    testsupport::writeFile(dir / "game/runtime/jre-x64/bin/java", "#!/bin/sh\n");
  }

  V args(const std::string& variant, V extra = {}) {
    V a = install.arguments({"--workDir", (dir / "game").toUnixyPath(),
                             "--launcherComponentDir=" + std::string(DEMO_CORES) + "/" + variant});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  struct Run {
    bool started = false;
    std::string out;
    std::string err;
  };
  // The two lists are separate: a becomes the Settings, while argv goes to the core, which prints
  // its entry 1, "--demo", as argument 1.
  Run start(V& a, std::vector<std::string> argv = {"blockvale-launcher", "--demo"}) {
    Settings settings(a);
    // These pointers lead into the strings of argv, which must stay unchanged until StartLibrary
    // returns.
    std::vector<char*> raw;
    for (auto& s : argv) raw.push_back(s.data());
    // Both captures end before this helper returns. googletest allows one capture per stream at a
    // time, and one test calls start() twice.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run r;
    r.started = StartLibrary(settings, static_cast<int>(raw.size()), raw.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  testsupport::FakeInstall install{"app/Contents"};
  // Refers to the folder that install owns. Members are initialised in the order of their
  // declaration, so install has to stay above this line.
  const testsupport::TempDir& dir = install.dir;
  brelin::filesystem::posix_filesystem fs;
};

TEST_F(StartLibraryTest, RunsTheDemoCoreWithEverythingItNeeds) {
  V a = args("full", {"--lockDir", (dir / "lock").toUnixyPath()});
  const Run r = start(a);
  ASSERT_TRUE(r.started) << r.err;
  std::error_code ec;
  // The core is expected to print absolute paths, so the expected text goes through the same
  // conversion.
  const std::string game = fs.absolute_path(dir / "game", ec).toUnixyPath();
  EXPECT_NE(r.out.find("demo core: bootstrap version " + BuildConfig.version + ", commit " + BuildConfig.commitId),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("demo core: launcher type blockvale\n"), std::string::npos);
  EXPECT_NE(r.out.find("demo core: manifest " + BuildConfig.manifestUrl + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("demo core: work folder " + game + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("demo core: java " + game + "/runtime/jre-x64/bin/java\n"), std::string::npos);
  EXPECT_NE(r.out.find("demo core: lock folder '" + (dir / "lock").toUnixyPath() + "'\n"), std::string::npos);
  EXPECT_NE(r.out.find("demo core: argument 1: --demo\n"), std::string::npos);
  // Only checks that the credits are not reported as empty; their size and text are left open.
  EXPECT_EQ(r.out.find("demo core: credits 0 bytes"), std::string::npos);
}

TEST_F(StartLibraryTest, WithoutALockFolderTheTextIsEmpty) {
  V a = args("full");
  const Run r = start(a);
  ASSERT_TRUE(r.started);
  EXPECT_NE(r.out.find("demo core: lock folder ''\n"), std::string::npos) << r.out;
}

TEST_F(StartLibraryTest, TheLogIsHandedOverOnlyWhenAFileIsOpen) {
  V a = args("full");
  testsupport::LogCapture log;
  // Makes the demo core end with 7. StartLibrary still returns true, and the code shows up only in
  // the log.
  install.env.set("BLOCKVALE_DEMO_EXIT_CODE", "7");
  const Run r = start(a);
  ASSERT_TRUE(r.started);  // the core's own exit code does not matter
  EXPECT_TRUE(log.contains("demo core: received the bootstrap's log"));
  EXPECT_TRUE(log.contains("Launcher ended with 7"));
}

TEST_F(StartLibraryTest, NoLoggerWithoutALogFile) {
  // In a process of its own, where no destination has been chosen yet.
  const testsupport::FreshProcess fresh;
  // The exit status names the first check that failed: 1 the log was already open, 2 the start
  // failed, 3 the core wrote to the log.
  EXPECT_EXIT(
      {
        int result = logging::isOpen() ? 1 : 0;
        V a = args("full");
        if (result == 0 && !start(a).started) result = 2;
        for (const std::string& line : logging::logBuffer) {
          // Without an open file, lines collect in logBuffer, so anything the core had logged
          // would be found here.
          if (result == 0 && line.find("demo core:") != std::string::npos) result = 3;
        }
        std::exit(result);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(StartLibraryTest, AMissingJavaRuntimeFailsAtTheJavaStep) {
  std::error_code ec;
  // The core itself stays loadable, so the lack of any output from it shows that the missing
  // runtime stops the start before the core runs.
  fs.recursive_remove(dir / "game/runtime", ec);
  V a = args("full");
  const Run r = start(a);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.out.find("demo core:"), std::string::npos);
}

TEST_F(StartLibraryTest, AnUnloadableLibraryIsReportedWithItsPath) {
  // The space in the folder name checks that the path survives whole, from the option to the error
  // message.
  const path spaced = dir / "core folder";
  std::error_code ec;
  fs.recursive_mkdir(spaced, ec);
  testsupport::writeFile(spaced / "liblauncher.so", "not an ELF file");
  V a = args("full", {"--launcherComponentDir=" + spaced.toUnixyPath()});
  const Run r = start(a);
  EXPECT_FALSE(r.started);
  const std::string real = fs.absolute_path(spaced, ec).toUnixyPath();
  EXPECT_NE(r.err.find("Couldn't load launcher core from '" + real + "/liblauncher.so': LoadErrorNotPresent"),
            std::string::npos)
      << r.err;

  V abi = args("abi2");
  const Run mismatch = start(abi);
  EXPECT_FALSE(mismatch.started);
  EXPECT_NE(mismatch.err.find(": LoadErrorABIMismatch"), std::string::npos) << mismatch.err;
}

TEST_F(StartLibraryTest, StartJarRunsJavaInTheGameFolder) {
  testsupport::writeFile(dir / "game/runtime/jre-x64/bin/java",
                         "#!/bin/sh\npwd > \"$0.out\"\nfor a in \"$@\"; do echo \"$a\" >> \"$0.out\"; done\n");
  ::chmod((dir / "game/runtime/jre-x64/bin/java").toUnixyPath().c_str(), 0755);
  V a = args("full", {"--repair", "--extra"});
  Settings settings(a);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(StartJar(settings));
  testing::internal::GetCapturedStderr();
  std::error_code ec;
  const std::string out = testsupport::readFile(dir / "game/runtime/jre-x64/bin/java.out");
  const std::string expected = fs.absolute_path(dir / "game", ec).toUnixyPath() + "\n-cp\n" + std::string(DEMO_CORES) +
                               "/full/launcher.jar\n" + "net.blockvale.launcher.Main\n";
  EXPECT_TRUE(out.starts_with(expected)) << out;
  EXPECT_EQ(out.find("--proxyHost"), std::string::npos);
  EXPECT_EQ(out.find("--repair"), std::string::npos);
  EXPECT_NE(out.find("--extra\n--nativeLauncherVersion\n" + BuildConfig.version + "\n"), std::string::npos) << out;
}

}  // namespace
