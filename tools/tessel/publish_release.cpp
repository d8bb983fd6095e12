// tessel publish: offers a release in the product manifest of a channel, newest first.
// Publishing a version again with the same release manifest replaces its entry (a new
// rollout, say); with another one only when asked to, since every player who has that
// version is then updated to the new contents. Everything the command relies on is read
// and checked under the tree's lock, the ledger is written before the manifest, and files
// are written through temporaries, so concurrent publishes, prunes and collections all
// keep what the others wrote.
#include <chrono>
#include <ctime>
#include <iostream>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "ledger.h"
#include "manifest_signing.h"
#include "printable.h"
#include "publisher.h"
#include "reflection/json.h"
#include "tessel/release.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

// The names accepted without --any-component. The help text of --component repeats them by hand,
// so a new name has to be added in both places.
const std::vector<std::string> knownComponents{"launcher-bootstrap", "launcher-core", "launcher-java", "jre-x64",
                                               "jre-x86"};

const cli::Command command{
    "tessel publish",
    "DIST --component NAME --version V --manifest URL|FILE [options]",
    "Offers a release made by 'tessel release' in the product manifest of a channel and prints\n"
    "that product manifest's URL.",
    {{"component", "NAME", "launcher-bootstrap, launcher-core, launcher-java, jre-x64 or jre-x86", 0, true},
     {"any-component", "", "allow a component name other than those"},
     {"version", "V", "the version name (a bootstrap's is its build number)", 0, true},
     {"manifest", "URL|FILE", "the release manifest: its URL, or its file in DIST/manifests", 0, true},
     {"base-url", "URL", "where DIST is served; needed when --manifest is a file"},
     {"channel", "C", "the update channel (default: release)"},
     {"group", "G", "rollout group, 0 to 4294967295 (default: 0)"},
     {"progress", "P", "rollout progress in per cent, 0 to 100 (default: 100)"},
     {"replace", "", "publish a version again with other contents (players who have it are updated to them)"},
     productUrlOption,
     signKeyOption,
     expiresInOption,
     quietOption},
    {"DIST"},
    "A release with --progress 30 reaches 30 of every 100 client groups; --group spreads the same\n"
    "progress over other clients. A version published again with the same release manifest gets\n"
    "the new rollout; with another one it needs --replace."};

// What publishRelease needs, filled and checked by runPublish before the lock is taken.
// manifestUrl is the address that goes into the product manifest; manifestFile is the same release
// manifest in the tree, which is what gets read and hashed.
struct PublishJob {
  fs::path dist;
  std::string component;
  std::string version;
  std::string manifestUrl;
  fs::path manifestFile;  // inside DIST
  std::string channel;
  ProductTarget product;
  unsigned int group = 0;
  int progress = 100;
  bool replace = false;
  SigningChoice signing;
};

// gmtime_r fills the caller's own struct instead of a shared one, and the text comes to 20
// characters for a four-digit year, well within the buffer.
std::string nowUtc() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A text that cli::printable gives back unchanged holds nothing it would have to replace; an empty
// text is refused separately.
bool printableText(std::string_view text) { return !text.empty() && cli::printable(text) == text; }

// Every content that the release names inside the tree must be there.
std::vector<std::string> missingContents(const fs::base_filesystem& filesystem, const fs::path& dist,
                                         const tessel::ReleaseManifest& manifest) {
  // Goes by file, not by distinct content: two paths that need the same missing blob give two
  // lines, each with its own path.
  std::vector<std::string> missing;
  for (const auto& [path, entry] : manifest.files) {
    for (const auto& [kind, download] : entry.downloads) {
      const auto treeFile = treeFileOfUrl(download.url);
      std::error_code ec;
      // A URL that maps to no tree file is passed over. symlink_status looks at the entry itself,
      // so a symbolic link in a blob's place counts as missing.
      if (treeFile && filesystem.symlink_status(dist / *treeFile, ec).type != fs::file_type::regular) {
        missing.push_back(*treeFile + " (" + cli::printable(path) + ")");
      }
    }
  }
  return missing;
}

// The release of the same version already offered with another release manifest, if any.
const tessel::Release* publishedOtherwise(const tessel::ProductManifest& product, const PublishJob& job,
                                          const std::string& manifestSha1) {
  // The result points into product and holds only until its lists change, so publishRelease uses
  // it before editing them. An entry with the same version and the same SHA-1 is no conflict,
  // which lets a rollout be changed without --replace.
  const auto releases = product.find(job.component);
  if (releases == product.end()) return nullptr;
  for (const tessel::Release& r : releases->second) {
    if (r.version.name == job.version && r.manifest.sha1 != manifestSha1) return &r;
  }
  return nullptr;
}

// Checks come first and writes last: the release manifest and its contents, the current product
// manifest, the version conflict, the ledger, the new text and its signature are settled before
// the first write, so a failed check leaves the manifest and the ledger as they were.
int publishRelease(const PublishJob& job) {
  const fs::posix_filesystem filesystem;
  std::string error;
  // Held from the first check to the last write: a gc or prune in between could otherwise
  // remove what was checked.
  const auto lock = TreeLock::acquire(filesystem, job.dist, nullptr, error);
  if (!lock) return cli::fail(command.program, cli::printable(error));
  const auto text = readBounded(filesystem, job.manifestFile, manifestLimit, error);
  if (!text) return cli::fail(command.program, "no release manifest: " + cli::printable(error));
  const auto manifest = tessel::readReleaseManifest(*text);
  if (!manifest || !tessel::release::fromTesselManifest(*manifest).valid) {
    return cli::fail(command.program,
                     cli::printable(job.manifestFile.toUnixyPath()) + " is not a valid release manifest");
  }
  if (const auto missing = missingContents(filesystem, job.dist, *manifest); !missing.empty()) {
    for (const std::string& m : missing) std::cerr << command.program << ": missing from the tree: " << m << "\n";
    return cli::fail(command.program, "the release's contents are not all in the tree; nothing was published");
  }

  const fs::path productFile = job.dist / job.product.relative;
  if (!job.signing.key) {
    if (const std::string refusal = signedWithoutKey(filesystem, job.dist, job.product.relative); !refusal.empty()) {
      return cli::fail(command.program, refusal + "; nothing was published");
    }
  }
  tessel::ProductManifest product;
  std::error_code ec;
  // Only a plain not-found answer, with no error, starts from an empty product manifest. A failed
  // check goes on to readBounded as well, whose failure ends the run, so a manifest that cannot be
  // read is not replaced by one holding a single release.
  if (filesystem.symlink_status(productFile, ec).type != fs::file_type::not_found || ec) {
    const auto current = readBounded(filesystem, productFile, manifestLimit, error);
    if (!current) return cli::fail(command.program, cli::printable(error));
    auto parsed = tessel::readProductManifest(*current);
    if (!parsed) {
      return cli::fail(command.program, cli::printable(productFile.toUnixyPath()) +
                                            " is not a valid product manifest; nothing was published");
    }
    product = std::move(*parsed);
  }
  // Taken over the file's text as read, not over the parsed manifest, since writing that out again
  // could change the digest.
  const std::string manifestSha1 = sha1(*text);
  if (const tessel::Release* earlier = publishedOtherwise(product, job, manifestSha1); earlier && !job.replace) {
    return cli::fail(command.program, cli::printable(job.component + " " + job.version) +
                                          " is published already with other contents (" +
                                          cli::printable(earlier->manifest.url) +
                                          "); publish another version, or give --replace to update every player "
                                          "who has it to these; nothing was published");
  }
  auto ledger = readLedger(filesystem, job.dist, error);
  if (!ledger) return cli::fail(command.program, cli::printable(error) + "; nothing was published");

  tessel::Release release;
  release.availability.group = job.group;
  release.availability.progress = job.progress;
  release.manifest.sha1 = manifestSha1;
  release.manifest.size = text->size();
  release.manifest.url = job.manifestUrl;
  release.version.name = job.version;
  release.version.released = nowUtc();
  const signing::UtcTime now = utcNow();
  ledger->list(product, now);  // what edges may still serve for a while
  std::vector<tessel::Release>& releases = product[job.component];
  // Removing the version before inserting it keeps at most one entry per version and moves a
  // republished one to the front: with 3, 2, 1 listed, publishing 2 again gives 2, 3, 1.
  std::erase_if(releases, [&](const tessel::Release& r) { return r.version.name == job.version; });
  releases.insert(releases.begin(), release);
  // This second call takes in the new entry; the first, made before the edit, took in the one it
  // may have replaced.
  ledger->list(product, now);
  // Other channels are noted in the ledger, which the prune command hands to familyFiles when it
  // looks for the manifests of a product.
  if (job.channel != "release") ledger->channels.insert(job.channel);

  const std::string written = reflection::json::toStyledText(reflection::json::serialize(product));
  // The text about to be written is read back first, so an edit that the reader would reject stops
  // here, with the old manifest still in place.
  if (!tessel::readProductManifest(written)) {
    return cli::fail(command.program, "the edited product manifest would not be readable; nothing was written");
  }
  // The signature is prepared before the ledger is written, so a problem with the key cannot leave
  // a publish half done.
  std::optional<PreparedSignature> signature;
  if (job.signing.key &&
      !(signature = prepareSignature(filesystem, job.dist, job.product.relative, written, job.signing, error))) {
    return cli::fail(command.program, cli::printable(error) + "; nothing was published");
  }
  fs::path folder = job.product.relative;
  folder.components.pop_back();
  // The chain stops at the first failure, so the product manifest is replaced only once the ledger
  // is written and its folder is there.
  if (!writeLedger(filesystem, job.dist, *ledger, error) || !makeFolders(filesystem, job.dist, folder, error) ||
      !(signature ? writeSigned(filesystem, *signature, productFile, &written, error)
                  : writeAtomically(filesystem, productFile, written, error))) {
    return cli::fail(command.program, cli::printable(error));
  }
  std::cout << job.product.url << "\n";
  return cli::success;
}

// A name given with `option`: not empty, no control characters.
std::optional<std::string> nameOption(const cli::Arguments& args, const std::string& option,
                                      const std::string& fallback, int& status) {
  std::string text = args.value(option, fallback);
  if (printableText(text)) return text;
  status =
      cli::usageError(command, "--" + option + " must be a name without control characters, not " + cli::quoted(text));
  return std::nullopt;
}

// Finds the release manifest that --manifest names: its URL, and its file in the tree.
bool locateManifest(const cli::Arguments& args, const std::optional<WebUrl>& base, const ProductTarget& product,
                    PublishJob& job, int& status) {
  // Sets both halves of the job's manifest. A URL is mapped to a place in the tree, through
  // --base-url or through the product manifest's host; a file is mapped to a URL, for which
  // --base-url is needed. Both ways meet at inTree, the path relative to DIST.
  const std::string manifest = args.value("manifest");
  std::optional<std::string> inTree;
  if (manifest.find("://") != std::string::npos) {
    const auto url = urlOption(command, args, "manifest", status);
    if (!url) return false;
    std::string why;
    const auto productUrl = parseWebUrl(product.url, why);
    if (base) {
      // With a base path of /a, the URL path /a/manifests/x.json gives manifests/x.json.
      inTree = below(*base, *url);
      if (!inTree) {
        status = cli::usageError(command, "--manifest must lie under --base-url, not " + cli::quoted(manifest));
        return false;
      }
    } else if (url->origin == productUrl->origin && isPlainRelativePath(url->segments)) {
      inTree = url->path.substr(1);  // the tree is served at the root of the product manifest's host
    } else {
      status = cli::usageError(command, "--manifest is on another host than the product manifest (" +
                                            cli::quoted(manifest) + "); give --base-url where the tree is served");
      return false;
    }
    // Put together from the parsed parts, so the published address has the normal form of WebUrl
    // however it was typed.
    job.manifestUrl = url->origin + url->path;
  } else {
    const fs::path folder = job.dist / std::string(manifestsFolder);
    if (!base) {
      status = cli::usageError(command, "--manifest names a file; give --base-url too");
      return false;
    }
    const fs::posix_filesystem filesystem;
    std::error_code ec;
    // Both paths are resolved before they are compared, so a relative path or a symbolic link is
    // judged by where it really leads. The parent must be the manifests folder itself: a file in a
    // subfolder is refused.
    const fs::path given = filesystem.canonical(fs::path::fromUnixyPath(manifest), ec);
    const fs::path resolvedFolder = filesystem.canonical(folder, ec);
    if (given.empty() || resolvedFolder.empty() || given.parent_path() != resolvedFolder) {
      status = cli::usageError(command, "--manifest must be a file in " + cli::quoted(folder.toUnixyPath()) + ", not " +
                                            cli::quoted(manifest));
      return false;
    }
    // The name comes from the resolved path, so a link to another manifest in the folder is
    // published under that manifest's own name.
    inTree = std::string(manifestsFolder) + "/" + given.components.back();
    job.manifestUrl = base->origin + base->path + "/" + *inTree;
  }
  const fs::path relative = fs::path::fromUnixyPath(*inTree);
  // Covers both branches: a part such as .. could make manifestFile point outside DIST.
  if (!isPlainRelativePath({relative.components.begin(), relative.components.end()})) {
    status = cli::usageError(command, "--manifest does not name a file of the tree: " + cli::quoted(manifest));
    return false;
  }
  job.manifestFile = job.dist / relative;
  return true;
}

}  // namespace

int runPublish(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const cli::Arguments& args = tree->arguments;
  PublishJob job;
  job.dist = tree->dist;
  if (!args.has("any-component")) {
    if (!cli::oneOf(command, args, "component", knownComponents, "", status)) return status;
  }
  // Each option is read only when the one before it passed, so one bad option gives one message,
  // and the single test of channel stands for all three.
  const auto component = nameOption(args, "component", "", status);
  const auto version = component ? nameOption(args, "version", "", status) : std::nullopt;
  const auto channel = version ? nameOption(args, "channel", "release", status) : std::nullopt;
  if (!channel) return status;
  job.component = *component;
  job.version = *version;
  const auto group = cli::numberIn(command, args, "group", 0, 0xFFFFFFFFull, 0, status);
  if (!group) return status;
  const auto progress = cli::numberIn(command, args, "progress", 0, 100, 100, status);
  if (!progress) return status;
  job.group = static_cast<unsigned int>(*group);
  job.progress = static_cast<int>(*progress);
  std::optional<WebUrl> base;
  if (args.has("base-url") && !(base = urlOption(command, args, "base-url", status))) return status;
  job.channel = *channel;
  job.replace = args.has("replace");
  job.product = *channel == "release" ? tree->product : channelTarget(tree->product, *channel);
  // Takes the release channel's target even when publishing to another channel; locateManifest
  // uses only its host.
  if (!locateManifest(args, base, tree->product, job, status)) return status;
  auto choice = signingChoice(command, args, job.dist, status);
  if (!choice) return status;
  job.signing = std::move(*choice);
  if (!treeExists(command, job.dist, status)) return status;  // its release manifest is in it
  return publishRelease(job);
}

}  // namespace publisher
