// A player's installation for tests that run the bundle's programs as processes: the bundle
// laid out as the install makes it, with the test host (app_host) as both programs, and
// players of their own, each with a data folder, a cache and a temporary folder and an environment that
// points the host at the test's release server and error-report service.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fs/path.h"
#include "release_server.h"

namespace testsupport {

using Environment = std::map<std::string, std::optional<std::string>>;

class InstalledBundle {
 public:
  // Lays the bundle out under `folder` (folder/Blockvale.app).
  explicit InstalledBundle(const brelin::filesystem::path& folder);

  const brelin::filesystem::path& bundle() const { return bundle_; }
  std::string launcher() const { return (bundle_ / "Contents/MacOS/blockvale-launcher").toUnixyPath(); }

 private:
  brelin::filesystem::path bundle_;
};

// A player of the machine: folders under `folder`, nothing installed yet.
class Player {
 public:
  explicit Player(const brelin::filesystem::path& folder);

  // The game data folder, where the components and launcher_log.txt live.
  brelin::filesystem::path game() const { return data_ / "blockvale"; }
  // The environment of the player's programs, without a display: the product manifest at
  // `manifestUrl`, error reports to the HTTPS service at `reports` (host:port) when given.
  Environment environment(const std::string& manifestUrl, const std::optional<std::string>& reports) const;
  // The demo launcher core and a runtime, with their version files, as a finished update
  // leaves them.
  void installComponents(const std::string& coreVersion, const std::string& runtimeVersion) const;
  std::string log(const std::string& name = "launcher_log.txt") const;
  // Waits (at most 20 s) until the launcher log holds `line`, which an instance that the
  // launcher started after an update writes, detached from the test; true when it does.
  bool awaitLog(const std::string& line) const;

 private:
  brelin::filesystem::path data_;
  brelin::filesystem::path cache_;
  brelin::filesystem::path tmp_;
};

// The running build as the current bootstrap, the demo launcher core (with notes of its
// version) as `coreVersion` and a runtime as `runtimeVersion`. Returns the SHA-1 of the
// core's notes, a content that every update of the core downloads.
std::string publishComponents(ReleaseServer& server, const std::string& coreVersion, const std::string& runtimeVersion);

// A product manifest whose launcher core can never be installed (its release manifest does
// not match its SHA-1), with the running build as the current bootstrap.
void publishBrokenCore(ReleaseServer& server);
// A product manifest with the demo launcher core as `coreVersion` and a runtime as "17", and
// (with `bootstrap`) the bundle's programs as the running build's bootstrap release, all of
// which install.
void publishWorkingComponents(ReleaseServer& server, const std::string& coreVersion, bool bootstrap = true);

// A product-manifest URL on a loopback port that nothing listens on: the service is down.
std::string serviceDownUrl();

}  // namespace testsupport
