// Every file the bundle's programs read or write in the player's folders, replaced by what a
// hostile or unlucky machine may put there: a pipe (a plain open of it blocks for ever), a
// folder, a link, a huge file, another user's file (the programs then run as a second user,
// through setpriv). Each row runs the real program that meets the file, and holds it to the
// sound outcome: it never hangs, says which file it refused and why, leaves the thing itself
// alone, and the game still starts (after the update that repairs what was refused, where
// one does).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "child_process.h"
#include "installed_bundle.h"
#include "release_server.h"
#include "signing/keys.h"
#include "signing/manifest_check.h"
#include "signing/manifest_signature.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using brelin::filesystem::path;
using testsupport::ChildProcess;
using testsupport::Player;

constexpr unsigned nobody = 65534;

enum class Kind { Pipe, Folder, Link, Huge, Others };

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::Pipe: return "a pipe";
    case Kind::Folder: return "a folder";
    case Kind::Link: return "a link";
    case Kind::Huge: return "a huge file";
    case Kind::Others: return "another user's file";
  }
  return "";
}

const char* refusalOf(Kind k) {
  switch (k) {
    case Kind::Pipe: return "it is not a regular file";
    case Kind::Folder: return "it is a folder";
    case Kind::Link: return "it is a link";
    case Kind::Huge: return "it is larger than allowed";
    case Kind::Others: return "it belongs to another user";
  }
  return "";
}

// What the player meets: the start (the launcher, with everything current), or the update
// that the launcher would run (the updater, with the launcher core out of date).
enum class Program { Start, Update };

struct Row {
  const char* file;  // in the game data folder
  Program program;
  // The line of the log or of standard error: its words before the file's path, and from the
  // end of the path on.
  std::function<std::pair<std::string, std::string>(Kind, const std::string& file)> expected;
  bool onStandardError = false;     // where the line is (the log file itself was refused)
  std::vector<Kind> accepted = {};  // kinds used as they are (a version file's beginning, a log set aside)
  bool kept = true;                 // what was refused stays as it was (the update does not replace it)
  bool keyed = false;               // the programs trust a key, and the product manifest is signed
};

class HostileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.str().c_str(), 0755);  // for the programs run as another user
    Player scratch{dir / "scratch"};
    scratch.installComponents("0", "0");
    core = testsupport::readFile(scratch.game() / "launcher/liblauncher.so");
    const engine::UpdateEntry c =
        server.publish("1", {{testsupport::ReleaseItem::File, "liblauncher.so", core, false}});
    const engine::UpdateEntry j =
        server.publish("17", {{testsupport::ReleaseItem::File, "bin/java", "#!/bin/sh\necho java\n", true}});
    const std::string product = "{\"launcher-core\": " + testsupport::productRelease("1", c) +
                                ", \"jre-x64\": " + testsupport::productRelease("17", j) + "}";
    server.setProductManifest(product);
    std::string problem;
    const auto signature = signing::signManifest(
        key,
        {product,
         "/v1/products/launcher/abc/linux.json",
         5,
         std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24),
         {{c.releaseManifestUrl, signing::sha256Hex("core")}, {j.releaseManifestUrl, signing::sha256Hex("runtime")}}},
        problem);
    ASSERT_TRUE(signature) << problem;
    server.setProductSignature(signing::writeManifestSignature(*signature));
  }

  struct Run {
    std::optional<int> status;
    std::string output;
    std::string errors;
  };
  Run run(const Player& player, Program program, bool asNobody, bool keyed = false) {
    std::vector<std::string> argv;
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (program == Program::Start) {
      argv.push_back(bundle.launcher());
    } else {
      argv.insert(argv.end(),
                  {(bundle.bundle() / "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater").toUnixyPath(),
                   "--nativePath", bundle.bundle().toUnixyPath(), "--nativeStartupPath",
                   (bundle.bundle() / "Contents").toUnixyPath(), "--nativeExecutable", bundle.launcher()});
    }
    const std::string out = (dir / "out").toUnixyPath();
    std::filesystem::create_directories(out);
    testsupport::Environment environment = player.environment(server.productManifestUrl(), std::nullopt);
    if (keyed) environment["APP_HOST_MANIFEST_KEYS"] = signing::toHex(key.publicKey());
    ChildProcess child(argv, environment, out);
    Run r{child.wait(60s), "", ""};
    r.output = child.output();
    r.errors = child.errors();
    return r;
  }

  // Puts the hostile `kind` at `file`; false when it cannot be made here.
  static bool plant(Kind kind, const path& file, const path& elsewhere) {
    std::error_code ec;
    std::filesystem::remove_all(file.toUnixyPath(), ec);
    switch (kind) {
      case Kind::Pipe: return ::mkfifo(file.toUnixyPath().c_str(), 0644) == 0;
      case Kind::Folder: return ::mkdir(file.toUnixyPath().c_str(), 0755) == 0;
      case Kind::Link:
        testsupport::writeFile(elsewhere, "{}");
        return ::symlink(elsewhere.toUnixyPath().c_str(), file.toUnixyPath().c_str()) == 0;
      case Kind::Huge:
        // 2 GiB, sparse: as large as a runaway writer leaves, made at once.
        testsupport::writeFile(file, "");
        return ::truncate(file.toUnixyPath().c_str(), off_t{2} << 30) == 0;
      case Kind::Others:
        testsupport::writeFile(file, "{}");  // root's, readable by all
        return true;
    }
    return false;
  }

  testsupport::TempDir dir;
  testsupport::InstalledBundle bundle{dir / "installed"};
  testsupport::ReleaseServer server;
  signing::SigningKey key = signing::SigningKey::generate();
  std::string core;
};

std::string logged(const Player& player, Program program) {
  return player.log(program == Program::Start ? "launcher_log.txt" : "updater_log.txt");
}

TEST_F(HostileFilesTest, NoLocalFileHangsAStartOrKeepsThePlayerFromTheGame) {
  // The lines name the file by its path, which the log may shorten to its name
  // ("//.../.version"), and say why.
  const auto settingsLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{"Failed to read configuration file ", file + ": " + refusalOf(k)};
  };
  const auto versionLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{"Error opening: ", file + ", Error message: " + refusalOf(k)};
  };
  const auto cacheLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{"Not using the SHA-1 cache ", file + ": " + refusalOf(k)};
  };
  const auto recordLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{"Not using the record ", file + ": " + refusalOf(k)};
  };
  // A build that trusts a key refuses every manifest rather than forget what it accepted.
  const auto serialsLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{"Product manifest refused: The update information cannot be checked",
                                               file + ", cannot be read: " + refusalOf(k)};
  };
  const auto logLine = [](Kind k, const std::string& file) {
    return std::pair<std::string, std::string>{
        "The log file ", file + " cannot be used (" + refusalOf(k) + "); this run logs to standard error."};
  };
  // A version file is read for its first 128 bytes only, and is replaced with its folder; the
  // SHA-1 cache is written anew after the update; a log that is a regular file, whoever's,
  // is kept aside as the previous run's.
  const Row rows[] = {
      {"launcher_profiles.json", Program::Start, settingsLine},
      {"launcher_settings.json", Program::Start, settingsLine},
      {"launcher/.version", Program::Update, versionLine, false, {Kind::Huge}, false},
      {"runtime/jre-x64/.version", Program::Update, versionLine, false, {Kind::Huge}, false},
      {".launcher.sha1", Program::Update, cacheLine, false, {}, false},
      {"launcher/.release-manifest", Program::Start, recordLine},
      {"manifest_serials.json", Program::Start, serialsLine, false, {}, true, true},
      {"launcher_log.txt", Program::Start, logLine, true, {Kind::Huge, Kind::Others}},
      {"updater_log.txt", Program::Update, logLine, true, {Kind::Huge, Kind::Others}},
  };
  const bool root = ::geteuid() == 0;
  int round = 0;
  for (const Row& r : rows) {
    for (const Kind kind : {Kind::Pipe, Kind::Folder, Kind::Link, Kind::Huge, Kind::Others}) {
      SCOPED_TRACE(std::string(r.file) + ", " + nameOf(kind));
      if (kind == Kind::Others && !root) continue;
      const Player player{dir / ("player-" + std::to_string(++round))};
      // The launcher core is out of date where an update is what meets the file (a refused
      // version file makes its component out of date by itself).
      const bool updates = r.program == Program::Update;
      const bool versionFile = std::string(r.file).ends_with(".version");
      player.installComponents(updates && !versionFile ? "0.9" : "1", "17");
      const path file = player.game() / r.file;
      ASSERT_TRUE(plant(kind, file, dir / ("elsewhere-" + std::to_string(round))));
      const auto before = std::filesystem::symlink_status(file.toUnixyPath()).type();
      const bool asNobody = kind == Kind::Others;
      if (asNobody) {
        // The player is the second user; the file in the player's folder stays root's.
        ASSERT_EQ(testsupport::runCommand(
                      {"chown", "-R", "65534:65534", (dir / ("player-" + std::to_string(round))).toUnixyPath()})
                      .status,
                  0);
        ASSERT_EQ(::lchown(file.toUnixyPath().c_str(), 0, 0), 0);
      }

      const Run run1 = run(player, r.program, asNobody, r.keyed);
      ASSERT_TRUE(run1.status.has_value()) << "the program did not end";
      EXPECT_EQ(run1.status, std::optional<int>(0)) << run1.errors;
      const bool refused = std::find(r.accepted.begin(), r.accepted.end(), kind) == r.accepted.end();
      if (refused) {
        const auto [words, rest] = r.expected(kind, file.components.back());
        const std::string where = r.onStandardError ? run1.errors : logged(player, r.program);
        const std::size_t at = where.find(rest);
        EXPECT_TRUE(at != std::string::npos && where.rfind(words, at) != std::string::npos &&
                    where.find('\n', where.rfind(words, at)) > at)
            << words << "..." << rest << " is not in:\n"
            << where;
      }
      if (refused && r.kept) {
        EXPECT_EQ(std::filesystem::symlink_status(file.toUnixyPath()).type(), before) << "what was refused was changed";
      }
      if (kind == Kind::Link) {
        EXPECT_EQ(testsupport::readFile(dir / ("elsewhere-" + std::to_string(round))), "{}");
      }
      if (updates) {
        // The update went through: the launcher core is current and starts.
        EXPECT_EQ(testsupport::readFile(player.game() / "launcher/.version"), "1");
        EXPECT_EQ(testsupport::readFile(player.game() / "runtime/jre-x64/.version"), "17");
        const Run start = run(player, Program::Start, asNobody, r.keyed);
        EXPECT_EQ(start.status, std::optional<int>(0)) << start.errors;
        EXPECT_NE(start.output.find("demo core: "), std::string::npos) << start.errors;
      } else {
        EXPECT_NE(run1.output.find("demo core: "), std::string::npos) << run1.errors;
      }
    }
  }
}

}  // namespace
