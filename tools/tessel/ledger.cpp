/*
 * Keeps a JSON record, stored in the tree itself, of when release manifests were last listed and
 * which channels were published. readLedger turns the file into a Ledger, or builds one from the
 * manifests folder when there is no file; the two list methods add to it, and writeLedger stores
 * the whole of it again. LedgerDocument is the form on disk, with times as text, while Ledger
 * holds parsed times that can be compared. familyFiles uses the channels to find the product
 * manifests that belong to one product path.
 */
#include "ledger.h"

#include "manifest_signing.h"
#include "printable.h"
#include "reflection/json.h"

namespace publisher {
namespace {

// A ledger lists each release manifest once, in some eighty bytes.
constexpr std::uint64_t ledgerLimit = 64ull << 20;

// Times stay text here, so readLedger can judge each one itself after the JSON has been parsed.
// The names given to reflect are the keys in the file: a changed name no longer matches ledgers
// already written.
struct LedgerDocument : reflection::ReflectedStruct {
  std::vector<std::string> channels;
  std::map<std::string, std::string> listed;  // release manifest tree file -> UTC time

  static void reflect(reflection::StructBuilder<LedgerDocument>& b) {
    b.field(&LedgerDocument::channels, "channels");
    b.field(&LedgerDocument::listed, "listed");
  }
};

// Maps the path to a URL path and back: it passes only when it returns unchanged and lies under
// the manifests folder, so a spelling that the URL mapping rejects or alters stays out of the
// ledger.
bool isReleaseManifestFile(const std::string& treeFile) {
  const auto own = treeFileOfUrl("/" + treeFile);
  return own && *own == treeFile && treeFile.rfind(std::string(manifestsFolder) + "/", 0) == 0;
}

}  // namespace

void Ledger::list(const std::string& treeFile, signing::UtcTime at) {
  // A new entry starts at the epoch, so max takes `at`; an existing one only moves forward.
  // Listing at 100 and then at 50 leaves 100.
  signing::UtcTime& last = listed[treeFile];
  last = std::max(last, at);
}

void Ledger::list(const tessel::ProductManifest& product, signing::UtcTime at) {
  for (const auto& [component, releases] : product) {
    for (const tessel::Release& release : releases) {
      // A release whose URL has no place in the tree is skipped. Channels are not touched here;
      // they have to be added separately.
      if (const auto treeFile = treeFileOfUrl(release.manifest.url)) list(*treeFile, at);
    }
  }
}

std::set<std::string> Ledger::listedAfter(signing::UtcTime since) const {
  std::set<std::string> out;
  for (const auto& [treeFile, at] : listed) {
    // Strictly later: with `since` at 100, an entry at 100 is left out and one at 101 is kept.
    if (at > since) out.insert(treeFile);
  }
  return out;
}

// A tree without a ledger yet: nothing says when its releases were last listed, so each
// counts as listed now.
Ledger newLedger(const fs::base_filesystem& filesystem, const fs::path& dist) {
  Ledger ledger;
  const signing::UtcTime now = utcNow();
  std::error_code ec;
  const auto directory = filesystem.open_directory(dist / std::string(manifestsFolder), ec);
  std::string name;
  // The error code is tested before the directory is used, since a failed open leaves nothing to
  // advance.
  while (!ec && directory->advance(ec, name)) {
    const std::string treeFile = std::string(manifestsFolder) + "/" + name;
    if (!isTemporaryName(name) && isReleaseManifestFile(treeFile)) ledger.list(treeFile, now);
  }
  return ledger;
}

std::optional<Ledger> readLedger(const fs::base_filesystem& filesystem, const fs::path& dist, std::string& error) {
  const fs::path file = dist / std::string(ledgerName);
  std::error_code ec;
  const fs::file_status st = filesystem.symlink_status(file, ec);
  // Only a lookup that succeeds in finding nothing starts a new ledger. Any other error goes on to
  // the failure below, so an unreadable ledger is not mistaken for a missing one.
  if (!ec && st.type == fs::file_type::not_found) return newLedger(filesystem, dist);
  if (!ec && st.type != fs::file_type::regular) {
    error = file.toUnixyPath() + " is not a plain file";
    return std::nullopt;
  }
  const auto text = ec ? std::nullopt : readBounded(filesystem, file, ledgerLimit, error);
  if (!text) {
    if (ec) error = "cannot read " + file.toUnixyPath() + ": " + ec.message();
    return std::nullopt;
  }
  reflection::json::ParseRootContext context{std::string(ledgerName)};
  LedgerDocument document;
  reflection::json::fromString(document, *text, context);
  Ledger ledger;
  ledger.found = true;
  bool valid = !context.hasErrors();
  for (const auto& [treeFile, at] : document.listed) {
    const auto time = signing::parseUtcTime(at);
    // Once one entry fails, `valid` stays false and the partly filled ledger is dropped below.
    // `time` is tested here before it is dereferenced.
    valid = valid && time && isReleaseManifestFile(treeFile);
    if (valid) ledger.listed.emplace(treeFile, *time);
  }
  for (const std::string& channel : document.channels) {
    valid = valid && !channel.empty() && cli::printable(channel) == channel;
    ledger.channels.insert(channel);
  }
  if (!valid) {
    error = file.toUnixyPath() +
            " is not a ledger of this tree; move it away to start a new one (gc then keeps"
            " every release manifest of the tree for its grace period)";
    return std::nullopt;
  }
  return ledger;
}

bool writeLedger(const fs::base_filesystem& filesystem, const fs::path& dist, const Ledger& ledger,
                 std::string& error) {
  LedgerDocument document;
  document.channels.assign(ledger.channels.begin(), ledger.channels.end());
  // `found` is not stored, because readLedger derives it from the presence of the file.
  for (const auto& [treeFile, at] : ledger.listed) document.listed.emplace(treeFile, signing::formatUtcTime(at));
  return writeAtomically(filesystem, dist / std::string(ledgerName),
                         reflection::json::toStyledText(reflection::json::serialize(document)) + "\n", error);
}

std::vector<fs::path> familyFiles(const fs::base_filesystem& filesystem, const fs::path& dist,
                                  const fs::path& productRelative, const Ledger& ledger) {
  std::vector<fs::path> out;
  const auto present = [&](const fs::path& relative) {
    std::error_code ec;
    return filesystem.symlink_status(dist / relative, ec).type == fs::file_type::regular;
  };
  if (present(productRelative)) out.push_back(productRelative);
  for (const std::string& channel : ledger.channels) {
    // The launchers' own derivation, on the URL's path.
    const std::string url = tessel::getManifestUrlForChannel("launcher", "/" + productRelative.toUnixyPath(), channel);
    // Drops the leading slash that was added to make a URL path, which gives a path relative to
    // the tree again.
    const fs::path relative = fs::path::fromUnixyPath(url.substr(1));
    if (relative != productRelative && present(relative)) out.push_back(relative);
  }
  return out;
}

std::vector<fs::path> familyFiles(const fs::base_filesystem& filesystem, const fs::path& dist,
                                  const fs::path& productRelative) {
  std::string error;
  // A tree without a ledger gives the same result as an unreadable one: no channels, so at most
  // the manifest at `productRelative`.
  return familyFiles(filesystem, dist, productRelative, readLedger(filesystem, dist, error).value_or(Ledger{}));
}

std::optional<std::chrono::seconds> parseGracePeriod(std::string_view text) {
  // parseLifetime refuses a zero count and a number without a unit, so zero needs its own case;
  // "0d" is still refused.
  if (text == "0") return std::chrono::seconds(0);
  return parseLifetime(text);
}

signing::UtcTime utcNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace publisher
