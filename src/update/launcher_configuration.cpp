/*
 * Decides at start which components need an update: the bootstrap, the launcher in its Java or
 * core form, and the Java runtime. The constructor reads the player's preferences, settles the
 * manifest URL, and takes the product manifest from a handover, a revalidated handover or a fetch.
 * Once the manifest is parsed and accepted, determineUpdateFor() compares its releases with the
 * installed versions and fills one ComponentUpdate for each component considered. When no manifest
 * can be used, construction ends early with the reason in manifestProblem. fetched_ holds the
 * manifest that handOver() passes on.
 */
#include "update/launcher_configuration.h"

#include <algorithm>
#include <chrono>

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/installation.h"
#include "platform/output_line.h"
#include "platform/platform.h"
#include "report/streams.h"
#include "update/product_signature.h"
#include "update/version_file.h"
#include "util/strings.h"

using brelin::filesystem::path;
using SSeverity = sentry::details::Severity;
using LSeverity = logging::Severity;

namespace update {

// A handover carries the manifest and its signature document together, with 64 KiB (65536 bytes)
// kept for its other fields. Raising one of the first two limits without the handover's own stops
// the build here.
static_assert(maxProductManifestBytes + static_cast<std::int64_t>(signing::maxSignatureDocumentSize) + 64 * 1024 <=
              maxHandoverBytes);

namespace {

// A validator of the answer (ETag, Last-Modified), sent back as it came in a later request:
// empty when the answer has none, or one longer than a validator is or with bytes other than
// printable ASCII.
std::string headerOf(const brelin::net::NetRequest& request, const char* name) {
  // The first header with the name decides: if its value is unsuitable the result is empty, even
  // when a later header of that name would do.
  constexpr std::size_t longest = 256;
  for (const auto& [key, value] : request.responseHeaders) {
    if (!util::compareNoCase(key, name)) continue;
    std::string text = util::trim(value);
    // Bytes from 0x80 up fail whichever way char is signed: as negative numbers they are below
    // 0x20, as positive ones not below 0x7f.
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return printable && text.size() <= longest ? text : std::string();
  }
  return {};
}

// Starts from the defaults and tries launcher_profiles.json, then launcher_settings.json. A result
// of 1 from the first file ends the search, 0 is a failed read, and after another result the
// second file is read on top of the values so far.
void loadPreferences(const Settings& settings, tessel::SelectionStrategy& strategy, unsigned int& group,
                     std::string& channel) {
  strategy = tessel::SelectionStrategy::StableVersions;
  group = 0;
  channel = "release";
  const path profiles = settings.workDir / "launcher_profiles.json";
  REPORT_CRUMB(Update, Info) << "Using update preferences at path: " << profiles;
  const int r = LauncherConfiguration::readUpdatePreferences(profiles, true, strategy, group, channel);
  if (r == 1) return;
  if (r == 0) {
    REPORT_CRUMB(Update, Info) << "Failed to read update preferences from " << profiles;
    // A failed read may have changed some of the values already, so the defaults are restored
    // before the second file is tried.
    group = 0;
    strategy = tessel::SelectionStrategy::StableVersions;
    channel = "release";
  }
  const path launcherSettings = settings.workDir / "launcher_settings.json";
  REPORT_CRUMB(Update, Info) << "Using update preferences at path: " << launcherSettings;
  if (LauncherConfiguration::readUpdatePreferences(launcherSettings, false, strategy, group, channel) == 0) {
    REPORT_EVENT << "Failed to read update preferences.";
  }
}

// Falls back to the path as given when no absolute form can be found, so the result is empty only
// for an empty path.
path absolute(const path& p) {
  std::error_code ignored;
  const path a = brelin::filesystem::posix_filesystem().absolute_path(p, ignored);
  return a.empty() ? p : a;
}

// A package installation: the package manager updates the bootstrap.
bool bootstrapIsManaged(const Settings& settings) {
  const brelin::platform::Installation installation = brelin::platform::installationOf(
      brelin::filesystem::posix_filesystem(), settings.executablePath, brelin::platform::effectiveUserId());
  return installation == brelin::platform::Installation::Managed ||
         installation == brelin::platform::Installation::Packaged;
}

// What a first start tells the player of a refused manifest: the service sent something not
// valid, or this installation's own accepted serials cannot be read.
engine::FailureCause refusalCause(const ProductSignatureCheck& signature) {
  if (signature.verdict().refusal == signing::Refusal::SerialsUnknown) {
    return engine::FailureCause{engine::FailureCause::Kind::UnusableFile, signature.verdict().detail, 0, {}};
  }
  return engine::FailureCause::of(engine::FailureCause::Kind::RefusedManifest);
}

// A component whose version file is gone (removed after it failed to start, or lost), or
// names nothing, is inspected as a repair does, every file hashed: its SHA-1 cache may vouch
// for a file that was damaged without its inode showing it (the disk's fault, or a power cut
// under a build that did not sync).
void hashEverythingWithoutAVersion(const std::string& name, const std::string& installedVersion,
                                   ComponentUpdate& component) {
  // "unknown" is the constructor's starting value, kept when the version file supplies nothing. An
  // empty version or one with a NUL byte names nothing either.
  const bool recorded =
      installedVersion != "unknown" && !installedVersion.empty() && installedVersion.find('\0') == std::string::npos;
  // Only an update that is going to run is changed; a component whose updates are switched off
  // stays untouched. Must be called after determineUpdateFor(), which sets both updateNeeded and
  // the entry.
  if (recorded || !component.updateNeeded || !component.entry || component.entry->verifyEverything) return;
  REPORT_CRUMB(Update, Info) << "No installed version of " << name
                             << " is recorded: every file is hashed, as a repair does.";
  component.entry->verifyEverything = true;
}

}  // namespace

// Uses the manifest URL built into the program; the keys and the handover take their declared
// defaults.
LauncherConfiguration::LauncherConfiguration(brelin::net::NetQueue& queue, Settings& s)
    : LauncherConfiguration(queue, s, BuildConfig.manifestUrl) {}

LauncherConfiguration::LauncherConfiguration(brelin::net::NetQueue& queue, Settings& s,
                                             const std::string& releaseManifestUrl,
                                             const std::vector<signing::PublicKey>& trustedKeys,
                                             const ManifestHandover* handover)
    : settings(s) {
  tessel::SelectionStrategy strategy{};
  unsigned int group = 0;
  std::string channel;
  loadPreferences(settings, strategy, group, channel);

  manifestUrl = releaseManifestUrl;
  // The channel has to be applied before the handover is looked at, since taking, verifying and
  // fetching the manifest all go by this final URL.
  if (channel != "release") manifestUrl = tessel::getManifestUrlForChannel("launcher", manifestUrl, channel);
  brelin::platform::printLine(brelin::platform::Stream::Output, manifestUrl);

  ProductSignatureCheck signature(trustedKeys, settings.workDir);
  std::string body;
  bool revalidated = false;
  if (handover != nullptr) {
    std::string why;
    bool stale = false;
    auto handed = handover->take(manifestUrl, why, &stale);
    // A stale manifest is not discarded at once: if the service answers that it is unchanged, the
    // body need not be transferred again.
    if (handed && stale) {
      REPORT_CRUMB(Update, Info) << "The product manifest handed over is not fresh (" << why
                                 << "); the service is asked whether it changed.";
      revalidated = revalidate(queue, signature, *handed, body);
    } else if (handed && signature.verifyKept(manifestUrl, handed->body, handed->signature, why)) {
      const auto age =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - handed->fetched);
      REPORT_CRUMB(Update, Info) << "Using the product manifest this start fetched " << age.count()
                                 << " ms ago; the service is not asked again.";
      body = std::move(handed->body);
      // fetched_ stays empty on this path, so handOver() does not pass the manifest on, and its
      // age cannot be renewed without asking the service.
      handedOver = true;
    } else {
      REPORT_CRUMB(Update, Info) << "No product manifest handed over is used (" << why << "); it is fetched.";
    }
  }
  // Also reached when revalidate() gave up, so a useless handover costs at most an extra request
  // and never ends the check.
  if (!handedOver && !revalidated) {
    // Taken before the request, so that the manifest's age includes the time of the transfer.
    const auto fetchedAt = std::chrono::system_clock::now();
    if (!fetchManifest(queue, signature, body)) return;
    // The signed form leaves fetched_ empty, so it is built here without ETag or Last-Modified.
    // The plain path in fetchManifest() has filled it already, validators included, and that must
    // not be overwritten.
    if (!fetched_) fetched_ = HandedManifest{manifestUrl, body, signature.signatureDocument(), {}, {}, {}};
    fetched_->fetched = fetchedAt;
  }
  tessel::product product = tessel::product::fromTesselManifestContents(body);
  if (!product.valid) {
    // A manifest that cannot be used must not be handed on, or the next reader would meet the same
    // problem again.
    fetched_.reset();
    REPORT_EVENT << "Launcher manifest was not valid while checking for updates.";
    manifestProblem = engine::FailureCause::of(engine::FailureCause::Kind::RefusedManifest);
    return;
  }
  // This check needs the parsed product, so it comes after the checks of the bytes. No component
  // is decided on before it passes.
  if (!signature.accept(product)) {
    manifestProblem = engine::FailureCause::of(engine::FailureCause::Kind::RefusedManifest);
    fetched_.reset();
    return;
  }

  const UpdateBehaviour behaviour = settings.updateMode;
  // The bootstrap is the running program, so its version comes from the build and not from a
  // version file. No installed manifest is passed, so a republished version of the same name does
  // not count as an update here.
  determineUpdateFor(product, strategy, behaviour, group, "launcher-bootstrap", BuildConfig.version, bootstrap);
  // updateNeeded is true only when an entry was found, which makes reading bootstrap.entry valid
  // below.
  if (bootstrap.updateNeeded && bootstrapIsManaged(settings)) {
    // Running the updater for it would fail on every start without changing anything.
    REPORT_CRUMB(Update, Info) << "Bootstrap " << bootstrap.entry->versionName
                               << " is published, but this installation is not changed by this launcher; whoever"
                                  " installed it updates it.";
    bootstrap.updateNeeded = false;
  }
  const path launcherDir = absolute(settings.launcherDir);
  std::string launcherVersion = "unknown";
  readComponentVersionFile(launcherDir / versionFileName, launcherVersion);
  const char* launcherName = brelin::platform::shouldUseJar() ? "launcher-java" : "launcher-core";
  // Only the form in use is filled in. shouldUpdateLauncher() makes the same choice, so it reads
  // the member decided here.
  ComponentUpdate& launcher = brelin::platform::shouldUseJar() ? launcherJava : launcherCore;
  determineUpdateFor(product, strategy, behaviour, group, launcherName, launcherVersion, launcher,
                     readInstalledReleaseManifest(launcherDir));
  hashEverythingWithoutAVersion(launcherName, launcherVersion, launcher);
  const path javaDir = absolute(settings.javaDir);
  std::string javaVersion = "unknown";
  readComponentVersionFile(javaDir / versionFileName, javaVersion);
  determineUpdateFor(product, strategy, behaviour, group, settings.javaFolderName, javaVersion, javaRuntime,
                     readInstalledReleaseManifest(javaDir));
  hashEverythingWithoutAVersion(settings.javaFolderName, javaVersion, javaRuntime);
}

// Returns true with a verified `body`, or false when there is none to use. A build that requires
// signatures tries the signed form first; only when that is not offered does it go on to the plain
// manifest and check its signature separately.
bool LauncherConfiguration::fetchManifest(brelin::net::NetQueue& queue, ProductSignatureCheck& signature,
                                          std::string& body) {
  using SignedForm = ProductSignatureCheck::SignedForm;
  const SignedForm signedForm =
      signature.required() ? signature.fetchSigned(queue, manifestUrl, maxProductManifestBytes, body, manifestProblem)
                           : SignedForm::NotOffered;
  if (signedForm == SignedForm::Failed) REPORT_EVENT << "Could not get manifest from tessel backend.";
  if (signedForm == SignedForm::Refused) manifestProblem = refusalCause(signature);
  // Failed and Refused end here: neither may fall through to the plain manifest, which is meant
  // for services that offer no signed form.
  if (signedForm != SignedForm::NotOffered) return signedForm == SignedForm::Accepted;

  auto request = std::make_shared<brelin::net::NetRequest>(manifestUrl);
  request->maxBytes = maxProductManifestBytes;
  request->setHandler(std::make_shared<brelin::net::SaveToString>(&body, 0));
  if (!brelin::net::runRequest(queue, request)) {
    REPORT_EVENT << "Could not get manifest from tessel backend.";
    manifestProblem = engine::FailureCause::of(request->outcome());
    return false;
  }
  // The signature is checked before fetched_ is filled, so a refused body is never handed on.
  if (!signature.verify(queue, manifestUrl, body)) {
    manifestProblem = refusalCause(signature);
    return false;
  }
  fetched_ = HandedManifest{manifestUrl,
                            body,
                            signature.signatureDocument(),
                            {},
                            headerOf(*request, "ETag"),
                            headerOf(*request, "Last-Modified")};
  return true;
}

// Asks the service whether a stale manifest still holds. True means `body` is verified and ready;
// false sends the constructor to fetchManifest(), so failures here are logged but leave
// manifestProblem alone.
bool LauncherConfiguration::revalidate(brelin::net::NetQueue& queue, ProductSignatureCheck& signature,
                                       const HandedManifest& handed, std::string& body) {
  auto request = std::make_shared<brelin::net::NetRequest>(manifestUrl);
  request->maxBytes = maxProductManifestBytes;
  request->headers["If-None-Match"] = handed.etag;  // sent only when not empty
  request->headers["If-Modified-Since"] = handed.lastModified;
  // The answer goes into a separate string, so a failed or refused one does not disturb `body`.
  std::string changed;
  request->setHandler(std::make_shared<brelin::net::SaveToString>(&changed, 0));
  const auto askedAt = std::chrono::system_clock::now();
  if (!brelin::net::runRequest(queue, request) || (request->httpCode != 304 && request->httpCode != 200)) {
    REPORT_CRUMB(Update, Info) << "The service could not say whether the product manifest changed ("
                               << (request->errorText.empty() ? "HTTP " + std::to_string(request->httpCode)
                                                              : request->errorText)
                               << "); it is fetched.";
    return false;
  }
  if (request->httpCode == 304) {
    std::string why;
    // "Unchanged" says nothing about the signature, so the kept body is still checked against the
    // signature handed over with it.
    if (!signature.verifyKept(manifestUrl, handed.body, handed.signature, why)) {
      REPORT_CRUMB(Update, Info) << "The product manifest handed over is unchanged but not used (" << why
                                 << "); it is fetched.";
      return false;
    }
    REPORT_CRUMB(Update, Info) << "The product manifest handed over is unchanged (HTTP 304); it is used.";
    body = handed.body;
    handedOver = true;
    // Body, signature and validators stay, and only the time moves. A manifest fetched at 10:00
    // and confirmed at 10:05 counts its age from 10:05.
    fetched_ = handed;  // handed on as fetched now
    fetched_->fetched = askedAt;
    return true;
  }
  // Changed. A build that checks signatures takes the manifest in its signed form.
  if (signature.required()) return false;
  // `changed` is moved into `body` only after this check; a refusal leads to a full fetch, which
  // then sets the reason.
  if (!signature.verify(queue, manifestUrl, changed)) return false;
  REPORT_CRUMB(Update, Info) << "The product manifest changed since it was handed over; the new one is used.";
  body = std::move(changed);
  fetched_ = HandedManifest{manifestUrl,
                            body,
                            signature.signatureDocument(),
                            askedAt,
                            headerOf(*request, "ETag"),
                            headerOf(*request, "Last-Modified")};
  return true;
}

bool LauncherConfiguration::shouldUpdateLauncher() const {
  return brelin::platform::shouldUseJar() ? launcherJava.updateNeeded : launcherCore.updateNeeded;
}

// Does nothing when fetched_ is empty: after a fresh handover was used, or after the manifest
// could not be fetched or was refused.
void LauncherConfiguration::handOver(const ManifestHandover& handover) const {
  if (fetched_) handover.give(*fetched_);
}

void LauncherConfiguration::invalidateVersions() const {
  invalidateVersionFile(settings.launcherDir, "launcher");
  invalidateVersionFile(settings.javaDir, "jre");
}

// First finds the release to install and whether it differs from the installed one, then lets
// `behaviour` overrule that wish. The entry is filled in even when no update is needed, so callers
// must go by updateNeeded.
void determineUpdateFor(const tessel::product& product, tessel::SelectionStrategy strategy, UpdateBehaviour behaviour,
                        unsigned int clientGroup, const std::string& name, const std::string& installedVersion,
                        ComponentUpdate& out, const std::string& installedReleaseManifest) {
  bool wanted = false;
  const auto releases = product.releases.find(name);
  if (releases == product.releases.end()) {
    REPORT_CRUMB(Update, Warning) << "Remote manifest has no " << name << " component.";
  } else {
    REPORT_CRUMB(Update, Info) << "Deciding on update with strategy " << static_cast<int>(strategy) << " and clientID "
                               << clientGroup;
    const tessel::Release* release = tessel::selectSuitableRelease(releases->second, strategy, clientGroup);
    if (release == nullptr) {
      REPORT_CRUMB(Update, Warning) << "There is no " << name << " release to change to.";
    } else {
      // The SHA-256 is looked up by the URL of the release manifest; where the product lists none,
      // the entry carries an empty string.
      const auto signedSha256 = product.releaseManifestSha256.find(release->manifest.url);
      out.entry = engine::UpdateEntry{release->version.name, release->manifest.url, release->manifest.sha1,
                                      signedSha256 == product.releaseManifestSha256.end() ? "" : signedSha256->second,
                                      release->manifest.size};
      // compareNoCase gives true for equal texts. If 2.1 is installed from a manifest with one
      // SHA-1 and 2.1 is now published with another, it counts as republished. An empty installed
      // value means unknown and does not count.
      const bool republished =
          !installedReleaseManifest.empty() && !util::compareNoCase(installedReleaseManifest, release->manifest.sha1);
      // Must be tested before the plain comparison of names, which would call a republished
      // version current.
      if (release->version.name == installedVersion && republished) {
        REPORT_CRUMB(Update, Info) << "Version " << installedVersion << " of " << name
                                   << " was published again with other contents; we should install them.";
        wanted = true;
      } else if (release->version.name == installedVersion) {
        REPORT_CRUMB(Update, Info) << "Version of " << name << " is current, no action is necessary.";
      } else {
        // Versions are compared for equality, not order: with 2.2 installed and 2.1 selected, the
        // component changes to 2.1.
        REPORT_CRUMB(Update, Info) << "We should change " << name << " from " << installedVersion << " to "
                                   << release->version.name;
        wanted = true;
      }
    }
  }
  // Even a forced update ends here without an entry, so the code below can use out.entry freely.
  if (!out.entry) {
    REPORT_CRUMB(Update, Error) << "We cannot update " << name << " because the manifest is not known.";
    out.updateNeeded = false;
    return;
  }
  const int mode = static_cast<int>(behaviour);
  // From 2 up the update runs even if the version is current, with every file verified; 0 turns it
  // off even if one is wanted; 1 follows the comparison above. With 2.1 both installed and
  // published, mode 1 does nothing and mode 2 installs 2.1 again.
  if (mode >= 2) {
    REPORT_CRUMB(Update, Info) << name << " update forced";
    out.updateNeeded = true;
    out.entry->verifyEverything = true;
  } else if (mode == 0) {
    REPORT_CRUMB(Update, Info) << name << " update ignored because of command line options or previous update failure.";
    out.updateNeeded = false;
  } else {
    if (wanted) REPORT_CRUMB(Update, Info) << name << " update is needed.";
    out.updateNeeded = wanted;
  }
}

}  // namespace update
