/*
 * Builds the two sides of a launcher test: an installation on disk, and releases on a test server
 * for it to update from. The installing code copies real binaries into place with fixed modes,
 * while the publish functions register file sets with the server and then join the resulting
 * entries into one product manifest. That order matters, since the manifest is built from the
 * entries that publishing returns. The programs then meet both sides through the environment map,
 * which carries the manifest URL and the player's folders, and tests read the outcome back from
 * the log files.
 */
#include "installed_bundle.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "config/build_config.h"
#include "http_fixture.h"
#include "temp_dir.h"

namespace testsupport {

using brelin::filesystem::path;

namespace {

using engine::UpdateEntry;

// The parent folders come first because copy_file does not create them. An existing target is
// replaced, and the mode ends up as 0755 whatever the source file had.
void copyExecutable(const std::string& from, const path& to) {
  std::filesystem::create_directories(to.parent_path().toUnixyPath());
  std::filesystem::copy_file(from, to.toUnixyPath(), std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.toUnixyPath().c_str(), 0755);
}

}  // namespace

InstalledBundle::InstalledBundle(const path& folder) : bundle_(folder / "Blockvale.app") {
  copyExecutable(APP_HOST, bundle_ / "Contents/MacOS/blockvale-launcher");
  copyExecutable(APP_HOST, bundle_ / "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater");
}

// The cache folder is only named here, not created, and neither is game(), so a test can tell from
// its absence that a program wrote nothing there.
Player::Player(const path& folder) : data_(folder / "data"), cache_(folder / "cache"), tmp_(folder / "tmp") {
  std::filesystem::create_directories(data_.toUnixyPath());
  std::filesystem::create_directories(tmp_.toUnixyPath());
}

// An entry with nullopt holds no value, which differs from an empty string; `reports` is passed on
// the same way. Callers may overwrite entries by key before starting a program, as a test does to
// swap the CA bundle.
Environment Player::environment(const std::string& manifestUrl, const std::optional<std::string>& reports) const {
  return {{"XDG_DATA_HOME", data_.toUnixyPath()},
          {"XDG_CACHE_HOME", cache_.toUnixyPath()},
          {"TMPDIR", tmp_.toUnixyPath()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"BLOCKVALE_RELAUNCH_COUNT", std::nullopt},
          {"CURL_CA_BUNDLE", TestCertificates::get().caFile},
          {"APP_HOST_MANIFEST_URL", manifestUrl},
          {"APP_HOST_REPORTS", reports}};
}

void Player::installComponents(const std::string& coreVersion, const std::string& runtimeVersion) const {
  copyExecutable(DEMO_CORE, game() / "launcher/liblauncher.so");
  // Written without a newline, so the file's whole content equals the version string.
  writeFile(game() / "launcher/.version", coreVersion);
  std::filesystem::create_directories((game() / "runtime/jre-x64/bin").toUnixyPath());
  writeFile(game() / "runtime/jre-x64/bin/java", "#!/bin/sh\necho java\n");
  ::chmod((game() / "runtime/jre-x64/bin/java").toUnixyPath().c_str(), 0755);
  writeFile(game() / "runtime/jre-x64/.version", runtimeVersion);
}

std::string publishComponents(ReleaseServer& server, const std::string& coreVersion,
                              const std::string& runtimeVersion) {
  const std::string core = readFile(path::fromUnixyPath(DEMO_CORE));
  const UpdateEntry b = server.publish("b", {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "x", true}});
  // The version is part of the text, so "1" and "2" give different contents and therefore
  // different hashes.
  const std::string notes = "notes of " + coreVersion;
  const UpdateEntry c = server.publish("c" + coreVersion, {{ReleaseItem::File, "liblauncher.so", core, false},
                                                           {ReleaseItem::File, "notes.txt", notes, false}});
  const UpdateEntry j =
      server.publish("j" + runtimeVersion, {{ReleaseItem::File, "bin/java", "#!/bin/sh\necho java\n", true}});
  // The bootstrap is listed under the running build's own version, so its placeholder content "x"
  // is not offered as a newer one.
  server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) +
                            ", \"launcher-core\": " + productRelease(coreVersion, c) +
                            ", \"jre-x64\": " + productRelease(runtimeVersion, j) + "}");
  return releaseSha1(notes);
}

void publishBrokenCore(ReleaseServer& server) {
  const UpdateEntry b = server.publish("b", {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", "x", true}});
  UpdateEntry c = server.publish("c1", {{ReleaseItem::File, "liblauncher.so", "core", false}});
  // Replaces the hash after publishing and before productRelease reads the entry. Forty characters
  // keep the length of a hexadecimal SHA-1.
  c.releaseManifestSha1 = std::string(40, 'e');
  server.setProductManifest("{\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) +
                            ", \"launcher-core\": " + productRelease("1", c) + "}");
}

// Publishes the same host binary that InstalledBundle copies, so a bundle repaired from this
// release matches the original byte for byte.
void publishWorkingComponents(ReleaseServer& server, const std::string& coreVersion, bool bootstrap) {
  const std::string programs = readFile(path::fromUnixyPath(APP_HOST));
  const UpdateEntry b = server.publish(
      BuildConfig.version,
      {{ReleaseItem::File, "Contents/MacOS/blockvale-launcher", programs, true},
       {ReleaseItem::File, "Contents/Blockvale Updater.app/Contents/MacOS/nativeUpdater", programs, true}});
  const UpdateEntry c = server.publish(
      coreVersion, {{ReleaseItem::File, "liblauncher.so", readFile(path::fromUnixyPath(DEMO_CORE)), false}});
  const UpdateEntry j = server.publish("17", {{ReleaseItem::File, "bin/java", "#!/bin/sh\necho java\n", true}});
  // The comma belongs to the optional bootstrap part, so leaving it out still gives valid JSON
  // that begins with "launcher-core". The bootstrap release is published either way; only its
  // manifest entry is dropped.
  server.setProductManifest(
      "{" + (bootstrap ? "\"launcher-bootstrap\": " + productRelease(BuildConfig.version, b) + ", " : std::string()) +
      "\"launcher-core\": " + productRelease(coreVersion, c) + ", \"jre-x64\": " + productRelease("17", j) + "}");
}

// The zeroed address asks for port 0, so bind picks a free port and getsockname writes it back
// into `address`. The socket never listens and is closed before the URL is returned, so a
// connection is refused.
std::string serviceDownUrl() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/products/launcher/abc/linux.json";
}

std::string Player::log(const std::string& name) const { return readFile(game() / name); }

// Reads the whole log again on each of 400 rounds, 50 ms apart, which makes the 20 s. Any matching
// substring counts, including one written before the call.
bool Player::awaitLog(const std::string& line) const {
  for (int i = 0; i < 400; ++i) {
    if (log().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace testsupport
