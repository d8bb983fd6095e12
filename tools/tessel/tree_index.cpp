/*
 * Builds a picture of a tree: what it holds, what is in use and what is wrong. A recursive walk
 * gathers the paths, then an indexer sorts them into managed files, temporaries and product
 * manifests, and follows the product manifests to release manifests and on to contents, marking
 * what it reaches as used. Kept releases and hints add their marks next. The steps share one
 * result object, and their order matters: the marks must be complete before orphans are picked.
 * Trouble is collected as text and the work goes on.
 */
#include "tree_index.h"

#include <algorithm>

#include "chunks/chunk_index.h"
#include "patches/patch_hints.h"
#include "printable.h"
#include "util/strings.h"

namespace publisher {
namespace {

// The name must be longer than the suffix: "a.json" (6 characters) passes, a bare ".json" (5) does
// not.
bool isJson(const std::string& name) { return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0; }

// Every file of the tree, as paths relative to it; folders that cannot be listed are problems.
void walk(const fs::base_filesystem& filesystem, const fs::path& dist, const fs::path& relative,
          std::vector<fs::path>& files, std::vector<std::string>& problems) {
  std::error_code ec;
  const auto directory = filesystem.open_directory(dist / relative, ec);
  std::string name;
  while (!ec && directory->advance(ec, name)) {
    fs::path child = relative;
    child.components.push_back(name);
    // The status is that of the entry itself, so a link to a folder is listed as a file and not
    // entered; the walk cannot loop or leave the tree through it.
    const fs::file_status st = filesystem.symlink_status(dist / child, ec);
    if (ec) break;
    if (st.type == fs::file_type::directory) {
      walk(filesystem, dist, child, files, problems);
    } else {
      files.push_back(std::move(child));
    }
  }
  // A failure ends only this folder's listing: paths found before it stay in files, and the
  // caller, with its own ec, goes on to its next entry.
  if (ec) problems.push_back("cannot list " + cli::printable((dist / relative).toUnixyPath()) + ": " + ec.message());
}

// Good for a single run, since run hands the result away by move.
class Indexer {
 public:
  Indexer(const fs::base_filesystem& filesystem, const fs::path& dist) : filesystem_(filesystem), dist_(dist) {}

  // classify must finish first, as the later steps ask index_.files what exists. Hints come after
  // both listed and kept releases, because an offer counts only when its ends are already marked
  // used.
  TreeIndex run(const std::set<std::string>& kept) {
    std::vector<fs::path> files;
    walk(filesystem_, dist_, {}, files, index_.problems);
    for (const fs::path& file : files) classify(file);
    for (const ProductFile& product : index_.products) listProduct(product);
    for (const std::string& treeFile : kept) keep(treeFile);
    for (const std::string& release : read_) listHints(release);
    for (const std::string& file : index_.files) {
      if (index_.used.count(file) == 0) index_.orphans.push_back(file);
    }
    index_.orphans.insert(index_.orphans.end(), temporaries_.begin(), temporaries_.end());
    for (const Reference& r : index_.references) {
      if (index_.files.count(r.treeFile) == 0) index_.problems.push_back(r.what + ": " + r.treeFile + " is missing");
    }
    return std::move(index_);
  }

 private:
  void classify(const fs::path& file) {
    const std::string& name = file.components.back();
    const std::string text = file.toUnixyPath();
    // Exactly two components: "blobs/x" is managed, while "blobs/a/b.json" has three and is tried
    // as a product manifest.
    const bool managed =
        file.components.size() == 2 && (file.components[0] == blobsFolder || file.components[0] == manifestsFolder);
    // Tested first, so that a temporary in a managed folder stays out of index_.files and one
    // ending in .json is not parsed.
    if (isTemporaryName(name)) {
      temporaries_.push_back(text);
    } else if (managed) {
      index_.files.insert(text);
    } else if (isJson(name)) {
      std::string error;
      const auto bytes = readBounded(filesystem_, dist_ / file, manifestLimit, error);
      auto manifest = bytes ? tessel::readProductManifest(*bytes) : std::nullopt;
      if (!bytes) {
        index_.problems.push_back(cli::printable(error));
      } else if (!manifest) {
        index_.problems.push_back(cli::printable(text) + " is not a valid product manifest");
      } else {
        index_.products.push_back({file, std::move(*manifest)});
      }
    }
  }

  void listProduct(const ProductFile& product) {
    for (const auto& [component, releases] : product.manifest) {
      for (const tessel::Release& release : releases) {
        const std::string what =
            cli::printable(product.relative.toUnixyPath() + " " + component + " " + release.version.name);
        const auto treeFile = refer(release.manifest.url, release.manifest.sha1, release.manifest.size, what);
        if (treeFile) listRelease(*treeFile, what);
      }
    }
  }

  // Records a reference and returns the tree file it names; a URL outside the tree is a problem.
  std::optional<std::string> refer(const std::string& url, const std::string& sha1, std::uint64_t size,
                                   const std::string& what) {
    const auto treeFile = treeFileOfUrl(url);
    if (!treeFile) {
      index_.problems.push_back(what + ": " + cli::printable(url) + " is not a URL of this tree");
      return std::nullopt;
    }
    index_.used.insert(*treeFile);
    index_.references.push_back({*treeFile, sha1, size, what, false, {}, 0});
    // The chunked copy of a content, found beside its raw copy, is used with it.
    const std::string chunkIndex = chunks::indexOf(*treeFile);
    // Without an index file the chunked copy is not marked here. The set admits each index once,
    // so the entry carries the what of the first reference to the content.
    if (index_.files.count(chunkIndex) != 0 && chunkedSeen_.insert(chunkIndex).second) {
      const std::string object = chunks::chunkedCopyOf(*treeFile);
      index_.used.insert(chunkIndex);
      index_.used.insert(object);
      // An empty object records that the index lies there without its copy; runVerify turns that
      // into a problem.
      index_.chunked.push_back(
          {chunkIndex, index_.files.count(object) != 0 ? object : std::string(), sha1, size, what});
    }
    return treeFile;
  }

  void listRelease(const std::string& treeFile, const std::string& what) {
    // A release listed by several products is read once, and a reading problem appears under the
    // first one's name.
    if (!read_.insert(treeFile).second) return;
    if (index_.files.count(treeFile) == 0) return;  // reported as missing by whoever checks references
    std::string error;
    const auto bytes = readBounded(filesystem_, dist_ / treeFile, manifestLimit, error);
    auto manifest = bytes ? tessel::readReleaseManifest(*bytes) : std::nullopt;
    if (!bytes) {
      index_.problems.push_back(what + ": " + cli::printable(error));
      return;
    }
    if (!manifest) {
      index_.problems.push_back(what + ": " + treeFile + " is not a valid release manifest");
      return;
    }
    for (const auto& [path, entry] : manifest->files) {
      const auto raw = entry.downloads.find("raw");
      for (const auto& [kind, download] : entry.downloads) {
        const std::string where = treeFile + " " + cli::printable(path) + " (" + cli::printable(kind) + ")";
        // refer adds exactly one reference when it succeeds and none when it fails; without this
        // continue, back() below could be another download's entry.
        if (!refer(download.url, download.sha1, download.size, where)) continue;
        if (util::compareNoCase(kind, "lzma") && raw != entry.downloads.end()) {
          Reference& r = index_.references.back();
          r.lzma = true;
          r.rawSha1 = raw->second.sha1;
          r.rawSize = raw->second.size;
        }
      }
    }
    // Moved last, since raw and the loop still point into the manifest. Only listed manifests that
    // parse enter releases, which listHints relies on.
    index_.releases.emplace(treeFile, std::move(*manifest));
  }

  // A release manifest kept though nothing lists it, and what it uses: its files are not
  // checked (nothing installs it now), but what it would use cannot be known when it does
  // not read.
  void keep(const std::string& treeFile) {
    if (index_.files.count(treeFile) == 0 || !read_.insert(treeFile).second) return;
    // Marked before reading, so a manifest that does not parse is a problem but not an orphan as
    // well.
    index_.used.insert(treeFile);
    std::string error;
    const auto bytes = readBounded(filesystem_, dist_ / treeFile, manifestLimit, error);
    const auto manifest = bytes ? tessel::readReleaseManifest(*bytes) : std::nullopt;
    if (!manifest) {
      index_.problems.push_back(treeFile + " (listed within the grace period): " +
                                (bytes ? std::string("not a valid release manifest") : cli::printable(error)));
      return;
    }
    for (const auto& [path, entry] : manifest->files) {
      for (const auto& [kind, download] : entry.downloads) {
        const auto content = treeFileOfUrl(download.url);
        // Unlike refer, this records no reference and no problem: a URL outside the tree is passed
        // over.
        if (!content) continue;
        index_.used.insert(*content);
        index_.used.insert(chunks::indexOf(*content));
        index_.used.insert(chunks::chunkedCopyOf(*content));
      }
    }
  }

  // The forms a release's hints offer are used while both their ends are; those of a
  // listed release are checked.
  void listHints(const std::string& release) {
    const std::string hintsFile = patches::hintsOf(release);
    if (index_.files.count(hintsFile) == 0 || index_.used.count(release) == 0) return;
    index_.used.insert(hintsFile);
    std::string error;
    const auto bytes = readBounded(filesystem_, dist_ / hintsFile, patches::hintsLimit, error);
    const auto hints = bytes ? patches::parseHints(*bytes, error) : std::nullopt;
    if (!hints) {
      index_.problems.push_back(hintsFile + " " + cli::printable(error));
      return;
    }
    // For "manifests/<sha1>.json" this skips 9 + 1 characters and takes the 40 hexadecimal digits
    // of the SHA-1.
    const std::string manifestSha1 = release.substr(std::string(manifestsFolder).size() + 1, 40);
    // False for a kept release: its forms are marked used but not queued for checking.
    const bool listed = index_.releases.count(release) != 0;
    const auto offer = [&](OfferedForm form) {
      // A form with an unused end is left unmarked, so it can end up an orphan. A zstd copy has no
      // base and is judged by its target alone.
      if (index_.used.count(form.target) == 0 || (!form.base.empty() && index_.used.count(form.base) == 0)) return;
      if (index_.files.count(form.treeFile) == 0) {
        index_.problems.push_back(hintsFile + ": " + form.treeFile + " is missing");
        return;
      }
      index_.used.insert(form.treeFile);
      if (listed && offeredSeen_.insert(form.treeFile).second) index_.offered.push_back(std::move(form));
    };
    for (const patches::PatchOffer& p : hints->patches) {
      // An offer names its ends by SHA-1 alone. If the target is this release's own manifest, both
      // ends lie in the manifests folder with ".json" added; otherwise both are blobs.
      const bool ofManifest = p.target == manifestSha1;
      const std::string target = ofManifest ? release : std::string(blobsFolder) + "/" + p.target;
      const std::string base =
          ofManifest ? std::string(manifestsFolder) + "/" + p.base + ".json" : std::string(blobsFolder) + "/" + p.base;
      offer({patches::patchOf(target, p.base), base, target, p.target, p.size, hintsFile});
    }
    for (const patches::CopyOffer& c : hints->zstdCopies) {
      // Only a copy of the release manifest itself is taken; other copies in the hints are passed
      // over.
      if (c.sha1 == manifestSha1) offer({patches::zstdCopyOf(release), {}, release, c.sha1, c.size, hintsFile});
    }
  }

  const fs::base_filesystem& filesystem_;
  const fs::path& dist_;
  TreeIndex index_;
  std::vector<std::string> temporaries_;
  std::set<std::string> read_;
  std::set<std::string> chunkedSeen_;
  std::set<std::string> offeredSeen_;
};

}  // namespace

TreeIndex indexTree(const fs::base_filesystem& filesystem, const fs::path& dist, const std::set<std::string>& kept) {
  return Indexer(filesystem, dist).run(kept);
}

}  // namespace publisher
