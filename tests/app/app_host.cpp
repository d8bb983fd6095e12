// The two programs of the bundle, pointed at a test's fixtures through the environment:
//   APP_HOST_MANIFEST_URL  the product manifest of the "release" channel
//   APP_HOST_MANIFEST_KEYS the keys its product manifests must be signed by (64 hexadecimal
//                          digits, several separated by commas)
//   APP_HOST_REPORTS       host:port of an HTTPS error-report service (project 42, key "testkey")
//   APP_HOST_LOCK_WAIT_MS  how long another program's update lock is waited for
// Copied into a bundle as Contents/MacOS/blockvale-launcher it is the entry; as the
// updater's nativeUpdater it is the updater, as the entry starts it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/launcher_main.h"
#include "app/native_updater.h"
#include "fs/path.h"
#include "signing/keys.h"
#include "update/update_lock.h"

int main(int argc, char** argv) {
  Endpoints endpoints = Endpoints::ofBuild();
  if (const char* url = std::getenv("APP_HOST_MANIFEST_URL")) endpoints.releaseManifestUrl = url;
  if (const char* keys = std::getenv("APP_HOST_MANIFEST_KEYS")) {
    const auto trusted = signing::trustedKeysFromText(keys);
    if (!trusted) return 64;  // a test that gives keys means them
    endpoints.manifestKeys = *trusted;
  }
  if (const char* reports = std::getenv("APP_HOST_REPORTS")) {
    endpoints.reportScheme = "https";
    endpoints.reportHost = reports;
    endpoints.reportProject = "42";
    endpoints.reportKey = "testkey";
  }
  if (const char* wait = std::getenv("APP_HOST_LOCK_WAIT_MS"))
    update::setUpdateLockWait(std::chrono::milliseconds(std::atol(wait)));
  const auto self = brelin::filesystem::path::fromUnixyPath(argv[0]);
  if (!self.components.empty() && self.components.back() == "nativeUpdater") {
    return nativeUpdaterMain(std::vector<std::string>(argv, argv + argc), endpoints);
  }
  return launcherMain(argc, argv, endpoints);
}
