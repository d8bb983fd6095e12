// tessel publish: offers a release in the product manifest of a channel, newest first.
// Republishing a version replaces its entry. The edit is made under the tree's lock and
// written through a temporary file, so concurrent publishes all keep their entries.
#include <chrono>
#include <ctime>
#include <iostream>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "printable.h"
#include "publisher.h"
#include "reflection/json.h"
#include "tessel/release.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

const std::vector<std::string> knownComponents{"launcher-bootstrap", "launcher-core", "launcher-java", "jre-x64",
                                               "jre-x86"};

const cli::Command command{
    "tessel publish",
    "DIST --component NAME --version V --manifest URL|FILE [options]",
    "Offers a release made by 'tessel release' in the product manifest of a channel and prints\n"
    "that product manifest's URL.",
    {{"component", "NAME", "launcher-bootstrap, launcher-core, launcher-java, jre-x64 or jre-x86"},
     {"any-component", "", "allow a component name other than those"},
     {"version", "V", "the version name (a bootstrap's is its build number)"},
     {"manifest", "URL|FILE", "the release manifest: its URL, or its file in DIST/manifests"},
     {"base-url", "URL", "where DIST is served; needed when --manifest is a file"},
     {"channel", "C", "the update channel (default: release)"},
     {"group", "G", "rollout group, 0 to 4294967295 (default: 0)"},
     {"progress", "P", "rollout progress in per cent, 0 to 100 (default: 100)"},
     productUrlOption},
    {"DIST"},
    "A release with --progress 30 reaches 30 of every 100 client groups; --group spreads the same\n"
    "progress over other clients."};

struct PublishJob {
  fs::path dist;
  std::string component;
  std::string version;
  std::string manifestUrl;
  fs::path manifestFile;  // inside DIST
  ProductTarget product;
  unsigned int group = 0;
  int progress = 100;
};

std::string nowUtc() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool printableText(std::string_view text) { return !text.empty() && cli::printable(text) == text; }

// Every content that the release names inside the tree must be there.
std::vector<std::string> missingContents(const fs::base_filesystem& filesystem, const fs::path& dist,
                                         const tessel::ReleaseManifest& manifest) {
  std::vector<std::string> missing;
  for (const auto& [path, entry] : manifest.files) {
    for (const auto& [kind, download] : entry.downloads) {
      const auto treeFile = treeFileOfUrl(download.url);
      std::error_code ec;
      if (treeFile && filesystem.symlink_status(dist / *treeFile, ec).type != fs::file_type::regular) {
        missing.push_back(*treeFile + " (" + cli::printable(path) + ")");
      }
    }
  }
  return missing;
}

int publishRelease(const PublishJob& job) {
  const fs::posix_filesystem filesystem;
  std::string error;
  const auto text = readBounded(filesystem, job.manifestFile, manifestLimit, error);
  if (!text) return cli::fail(command.program, "no release manifest: " + cli::printable(error));
  const auto manifest = tessel::readReleaseManifest(*text);
  if (!manifest || !tessel::release::fromTesselManifest(*manifest).valid) {
    return cli::fail(command.program, cli::printable(job.manifestFile.toUnixyPath()) + " is not a valid release manifest");
  }
  if (const auto missing = missingContents(filesystem, job.dist, *manifest); !missing.empty()) {
    for (const std::string& m : missing) std::cerr << command.program << ": missing from the tree: " << m << "\n";
    return cli::fail(command.program, "the release's contents are not all in the tree; nothing was published");
  }

  const auto lock = TreeLock::acquire(filesystem, job.dist, nullptr, error);
  if (!lock) return cli::fail(command.program, cli::printable(error));
  const fs::path productFile = job.dist / job.product.relative;
  tessel::ProductManifest product;
  std::error_code ec;
  if (filesystem.symlink_status(productFile, ec).type != fs::file_type::not_found || ec) {
    const auto current = readBounded(filesystem, productFile, manifestLimit, error);
    if (!current) return cli::fail(command.program, cli::printable(error));
    auto parsed = tessel::readProductManifest(*current);
    if (!parsed) {
      return cli::fail(command.program, cli::printable(productFile.toUnixyPath()) + " is not a valid product manifest; nothing was published");
    }
    product = std::move(*parsed);
  }

  tessel::Release release;
  release.availability.group = job.group;
  release.availability.progress = job.progress;
  release.manifest.sha1 = sha1(*text);
  release.manifest.size = text->size();
  release.manifest.url = job.manifestUrl;
  release.version.name = job.version;
  release.version.released = nowUtc();
  std::vector<tessel::Release>& releases = product[job.component];
  std::erase_if(releases, [&](const tessel::Release& r) { return r.version.name == job.version; });
  releases.insert(releases.begin(), release);

  const std::string written = reflection::json::toStyledText(reflection::json::serialize(product));
  if (!tessel::readProductManifest(written)) {
    return cli::fail(command.program, "the edited product manifest would not be readable; nothing was written");
  }
  fs::path folder = job.product.relative;
  folder.components.pop_back();
  if (!makeFolders(filesystem, job.dist, folder, error) || !writeAtomically(filesystem, productFile, written, error)) {
    return cli::fail(command.program, cli::printable(error));
  }
  std::cout << job.product.url << "\n";
  return cli::success;
}

}  // namespace

int runPublish(int argc, char** argv) {
  cli::Parsed parsed = cli::parse(command, argc, argv);
  if (!parsed.arguments) return parsed.status;
  const cli::Arguments& args = *parsed.arguments;
  int status = cli::success;
  for (const char* required : {"component", "version", "manifest"}) {
    if (!args.has(required)) return cli::usageError(command, std::string("--") + required + " is required");
  }
  PublishJob job;
  job.component = args.value("component");
  if (!args.has("any-component")) {
    if (!cli::oneOf(command, args, "component", knownComponents, "", status)) return status;
  } else if (!printableText(job.component)) {
    return cli::usageError(command, "--component must be a name without control characters, not " + cli::quoted(job.component));
  }
  job.version = args.value("version");
  if (!printableText(job.version)) {
    return cli::usageError(command, "--version must be a name without control characters, not " + cli::quoted(job.version));
  }
  const std::string channel = args.value("channel", "release");
  if (!printableText(channel)) {
    return cli::usageError(command, "--channel must be a name without control characters, not " + cli::quoted(channel));
  }
  const auto group = cli::numberIn(command, args, "group", 0, 0xFFFFFFFFull, 0, status);
  if (!group) return status;
  const auto progress = cli::numberIn(command, args, "progress", 0, 100, 100, status);
  if (!progress) return status;
  job.group = static_cast<unsigned int>(*group);
  job.progress = static_cast<int>(*progress);
  std::optional<WebUrl> base;
  if (args.has("base-url") && !(base = urlOption(command, args, "base-url", status))) return status;
  const auto product = productTarget(command, args, status);
  if (!product) return status;
  job.product = channel == "release" ? *product : channelTarget(*product, channel);
  const auto dist = treeFolder(command, args.operands()[0], status);
  if (!dist) return status;
  job.dist = *dist;

  const std::string manifest = args.value("manifest");
  std::string why;
  std::optional<std::string> inTree;
  if (manifest.find("://") != std::string::npos) {
    const auto url = urlOption(command, args, "manifest", status);
    if (!url) return status;
    std::string why2;
    const auto productUrl = parseWebUrl(product->url, why2);
    if (base) {
      inTree = below(*base, *url);
      if (!inTree) return cli::usageError(command, "--manifest must lie under --base-url, not " + cli::quoted(manifest));
    } else if (url->origin == productUrl->origin && isPlainRelativePath(url->segments)) {
      inTree = url->path.substr(1);
    } else {
      return cli::usageError(command, "--manifest is on another host than the product manifest (" +
                                          cli::quoted(manifest) + "); give --base-url where the tree is served");
    }
    job.manifestUrl = url->origin + url->path;
  } else {
    if (!base) return cli::usageError(command, "--manifest names a file; give --base-url too");
    const fs::posix_filesystem filesystem;
    std::error_code ec;
    const fs::path given = filesystem.canonical(fs::path::fromUnixyPath(manifest), ec);
    const fs::path folder = filesystem.canonical(job.dist / std::string(manifestsFolder), ec);
    if (given.empty() || folder.empty() || given.parent_path() != folder) {
      return cli::usageError(command, "--manifest must be a file in " + cli::quoted((job.dist / std::string(manifestsFolder)).toUnixyPath()) +
                                          ", not " + cli::quoted(manifest));
    }
    inTree = std::string(manifestsFolder) + "/" + given.components.back();
    job.manifestUrl = base->origin + base->path + "/" + *inTree;
  }
  const fs::path relative = fs::path::fromUnixyPath(*inTree);
  if (!isPlainRelativePath(relative.components)) {
    return cli::usageError(command, "--manifest does not name a file of the tree: " + cli::quoted(manifest));
  }
  job.manifestFile = job.dist / relative;
  return publishRelease(job);
}

}  // namespace publisher
