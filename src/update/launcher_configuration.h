// The update decision of a run: the user's preferences, the product manifest of their
// channel, and per component whether it must be updated. The constructor does it all and
// blocks while the manifest is fetched; afterwards the object is only read. Network and
// manifest problems are logged and leave every component without an update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/settings.h"
#include "engine/failure_cause.h"
#include "engine/update_entry.h"
#include "fs/path.h"
#include "net/net_queue.h"
#include "tessel/manifests.h"
#include "update/manifest_handover.h"
#include "update/product_signature.h"
#include "update/version_file.h"

namespace update {

// The decision taken for a component: the release to install, and whether it must be.
struct ComponentUpdate {
  std::optional<engine::UpdateEntry> entry;
  bool updateNeeded = false;
};

// The largest product manifest read; nothing states its size. A product manifest lists a
// few hundred bytes per release, so real ones stay far below this (tens of kilobytes with a
// hundred releases of each component); a server that sends more is not sending one.
inline constexpr std::int64_t maxProductManifestBytes = 4 << 20;

class LauncherConfiguration {
 public:
  LauncherConfiguration(brelin::net::NetQueue& queue, Settings& settings);
  // With another product-manifest URL for the "release" channel than the build's, other keys
  // that product manifests must be signed by (none: they are taken unsigned), and the
  // handover of the start this run belongs to: the product manifest it holds for the URL is
  // used (checked again) instead of asking the service.
  LauncherConfiguration(brelin::net::NetQueue& queue, Settings& settings, const std::string& releaseManifestUrl,
                        const std::vector<signing::PublicKey>& trustedKeys = buildTrustedKeys(),
                        const ManifestHandover* handover = nullptr);

  bool shouldUpdateBootstrap() const { return bootstrap.updateNeeded; }
  bool shouldUpdateLauncher() const;
  bool shouldUpdateJavaRuntime() const { return javaRuntime.updateNeeded; }
  bool needsUpdate() const { return shouldUpdateBootstrap() || shouldUpdateJavaRuntime() || shouldUpdateLauncher(); }
  bool canRunWithoutConfig() const { return true; }
  // Removes the launcher's and the Java runtime's version files, so the next run updates them.
  void invalidateVersions() const;
  // Hands the product manifest this run fetched and checked itself to the next steps of the
  // start; nothing when it used a handed-over one or had none.
  void handOver(const ManifestHandover& handover) const;

  // The largest settings file read: a launcher's profiles with a hundred custom icons (some
  // 60 KB each, as base64) stay well below it, and JsonCpp's tree of it below 100 MB.
  static constexpr std::size_t maxSettingsFileBytes = 8u << 20;
  // 0 failed, 1 read (the channel was found), 2 the file does not exist.
  static int readUpdatePreferences(const brelin::filesystem::path& file, bool isLauncherProfiles,
                                   tessel::SelectionStrategy& strategy, unsigned int& clientGroup,
                                   std::string& channel);

  ComponentUpdate bootstrap;
  ComponentUpdate launcherCore;
  ComponentUpdate launcherJava;
  ComponentUpdate javaRuntime;
  Settings& settings;
  std::string manifestUrl;  // the product manifest this run used
  // Why the product manifest could not be had, when it could not: nothing was decided.
  std::optional<engine::FailureCause> manifestProblem;
  // Whether the product manifest was the one handed over, not fetched.
  bool handedOver = false;

 private:
  // The product manifest of manifestUrl in the form this build reads, checked; false with
  // manifestProblem set (and the failure logged) when it cannot be had.
  bool fetchManifest(brelin::net::NetQueue& queue, ProductSignatureCheck& signature, std::string& body);
  // Asks the service whether the manifest `handed` over changed, with one conditional request:
  // unchanged, the handed bytes are used, checked again; changed (in a build that reads it
  // unsigned), the bytes that came. False when neither is had: the caller fetches it.
  bool revalidate(brelin::net::NetQueue& queue, ProductSignatureCheck& signature, const HandedManifest& handed,
                  std::string& body);

  std::optional<HandedManifest> fetched_;  // as fetched and checked by this run
};

// `installedReleaseManifest`: the SHA-1 of the release manifest the installed version came
// from, when it is recorded. A release of the installed version's name with another one is
// that version published again with other contents, and is installed.
void determineUpdateFor(const tessel::product& product, tessel::SelectionStrategy strategy, UpdateBehaviour behaviour,
                        unsigned int clientGroup, const std::string& name, const std::string& installedVersion,
                        ComponentUpdate& out, const std::string& installedReleaseManifest = {});

}  // namespace update
