// Building the release model from a release manifest. Every problem is reported on standard
// error and makes the release invalid; building goes on, so that one pass reports them all.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <sstream>
#include <vector>

#include "tessel/order_word.h"
#include "tessel/release.h"
#include "tessel/release_builder.h"
#include "tessel/release_reader.h"
#include "util/escape.h"
#include "util/strings.h"

namespace tessel {
namespace {

using brelin::filesystem::path;

// Each ancestor is a prefix of `p`, sharing its components.
void addAncestors(release& r, const path& p) {
  for (path parent = p.parent_path(); !parent.components.empty(); parent = parent.parent_path()) {
    if (!r.directories.insert(parent).second) break;  // its own ancestors are there already
  }
}

// The beginning of a long key, as a message may quote it.
std::string quotedStart(std::string_view key) {
  constexpr std::size_t shown = 100;
  return util::escapeControl(key.substr(0, shown)) + (key.size() > shown ? "..." : "");
}

// Why the path of `key` is beyond what a release may name; empty when it is not.
std::string beyondBounds(std::string_view key, const path& p) {
  if (key.size() > maxPathBytes) {
    return "path " + quotedStart(key) + " is " + std::to_string(key.size()) + " bytes long, more than the " +
           std::to_string(maxPathBytes) + " a path of a release may have";
  }
  if (p.components.size() > maxPathDepth) {
    return "path " + quotedStart(key) + " is " + std::to_string(p.components.size()) + " names deep, more than the " +
           std::to_string(maxPathDepth) + " a path of a release may have";
  }
  for (const std::string& name : p.components) {
    if (name.size() > maxNameBytes) {
      return "path " + quotedStart(key) + " holds a name of " + std::to_string(name.size()) + " bytes, more than the " +
             std::to_string(maxNameBytes) + " a file system allows";
    }
  }
  return {};
}

// What orders elements for a map filled one after the other: a rank, then the first sixteen
// bytes of the text, then the order they came in.
struct SortKey {
  std::uint64_t rank;
  std::uint64_t first;
  std::uint64_t second;
  std::uint32_t index;
  bool operator<(const SortKey& o) const {
    if (rank != o.rank) return rank < o.rank;
    if (first != o.first) return first < o.first;
    if (second != o.second) return second < o.second;
    return index < o.index;
  }
};

SortKey sortKey(std::uint64_t rank, std::string_view text, std::uint32_t index) {
  return SortKey{rank, orderWord(text, 0), orderWord(text, 8), index};
}

bool sameParent(const path& a, const path& b) {
  return a.root == b.root && a.components.size() == b.components.size() && !a.components.empty() &&
         std::equal(a.components.begin(), a.components.end() - 1, b.components.begin());
}

CompressionType compressionNamed(std::string_view key) {
  CompressionType type = CompressionType::Unknown;
  reflection::fromString(key, type);
  return type;
}

// Entry paths come from the service: they must stay inside the component folder.
bool staysInside(const path& p) {
  if (p.is_absolute()) return false;
  for (const std::string& c : p.components) {
    if (c == "..") return false;
  }
  return true;
}

std::string text(const path& p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// fromUnixyPath of a view, with the components' room made at once.
path unixyPath(std::string_view text) {
  path p;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    p.root = "/";
    i = 1;
  }
  p.components.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1);
  while (i < text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view component = text.substr(i, end - i);
    if (!component.empty() && component != ".") p.components.emplace_back(component);
    i = end + 1;
  }
  return p;
}

// The text that names the same path for every key that does: "a//b/" and "a/b" give "a/b".
// Most keys are that text already.
bool isCanonical(std::string_view key, const path& p) {
  std::size_t length = p.root.size() + (p.components.empty() ? 0 : p.components.size() - 1);
  for (const std::string& c : p.components) length += c.size();
  return length == key.size() && key.substr(0, p.root.size()) == p.root;
}

std::string canonicalText(const path& p) {
  std::string out = p.root;
  for (std::size_t i = 0; i < p.components.size(); ++i) {
    if (i != 0) out += '/';
    out += p.components[i];
  }
  return out;
}

}  // namespace

bool isSha1Text(std::string_view t) {
  return t.size() == 40 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

ReleaseBuilder::ReleaseBuilder(std::size_t entries, std::size_t downloads) {
  r_.valid = true;
  named_.reserve(entries);
  pendingFiles_.reserve(entries);
  pendingSources_.reserve(downloads);
}

bool ReleaseBuilder::firstNaming(std::string_view key, const path& p) {
  // Keys are unique, so only a key that is not the text of its own path ("a//b", "./a")
  // can name a path twice. Until one comes, the keys are only kept; then they are hashed.
  // A key whose length and root match its components joined by "/" is that text: a "."
  // or an empty component would have made it longer.
  const bool canonical = isCanonical(key, p);
  if (!hashing_ && canonical) {
    named_.push_back(key);
    return true;
  }
  if (!hashing_) {
    hashing_ = true;
    seen_.reserve(named_.capacity());
    seen_.insert(named_.begin(), named_.end());
    std::vector<std::string_view>().swap(named_);
  }
  const std::string_view text = canonical ? key : std::string_view(seenTexts_.emplace_back(canonicalText(p)));
  return seen_.insert(text).second;
}

void ReleaseBuilder::ancestors(const path& p) {
  // Entries come in key order, so that most share the folder of the one before.
  if (sameParent(p, lastParent_)) return;
  addAncestors(r_, p);
  lastParent_ = p;
}

void ReleaseBuilder::refuse(const std::string& message) {
  std::cerr << message << std::flush;
  r_.valid = false;
}

void ReleaseBuilder::add(std::string_view key, const EntryView& entry) {
  if (tooManyFolders_) return;
  addEntry(key, entry);
  if (r_.directories.size() > maxFolders) {
    tooManyFolders_ = true;
    refuse("the release has more than " + std::to_string(maxFolders) + " folders, refusing the release\n");
  }
}

void ReleaseBuilder::addEntry(std::string_view key, const EntryView& entry) {
  // A NUL would cut the name short where the system reads it; no name holds a control
  // character.
  if (util::hasControlCharacter(key)) {
    refuse("path " + util::escapeControl(key) + " holds a control character, refusing the release\n");
    return;
  }
  if (key.size() > maxPathBytes) {  // not even split into names
    refuse(beyondBounds(key, path()) + ", refusing the release\n");
    return;
  }
  path p = unixyPath(key);
  if (const std::string beyond = beyondBounds(key, p); !beyond.empty()) {
    refuse(beyond + ", refusing the release\n");
    return;
  }
  if (!firstNaming(key, p)) {
    refuse("we already have this path... " + text(p) + "\n");
    return;
  }
  if (!staysInside(p)) {
    refuse("path " + text(p) + " leaves the component folder, refusing the release\n");
    return;
  }
  if (p.components.empty() && entry.type != SourceType::Directory) {
    refuse("an entry without a path names the component folder itself, refusing the release\n");
    return;
  }
  switch (entry.type) {
    case SourceType::Link:
      if (!entry.target || entry.target->empty()) {
        refuse("symlink " + text(p) + " target is empty...\n");
        return;
      }
      if (util::hasControlCharacter(*entry.target)) {
        refuse("symlink " + text(p) + " has a target holding a control character, refusing the release\n");
        return;
      }
      ancestors(p);
      r_.links[p] = path::fromUnixyPath(std::string(*entry.target));
      return;
    case SourceType::Directory:
      r_.directories.insert(p);
      addAncestors(r_, p);
      return;
    case SourceType::File: {
      const DownloadView* raw = nullptr;
      for (std::size_t i = 0; i < entry.downloadCount; ++i) {
        if (entry.downloads[i].name == "raw") raw = &entry.downloads[i];
      }
      if (raw == nullptr) {
        refuse("File " + text(p) + " has no raw download entry.\n");
        return;
      }
      if (!isSha1Text(raw->sha1)) {
        refuse("File " + text(p) + " has a raw SHA-1 that is not 40 hexadecimal digits, refusing the release\n");
        return;
      }
      bool added = false;
      for (std::size_t i = 0; i < entry.downloadCount; ++i) {
        const DownloadView& download = entry.downloads[i];
        if (download.url.empty()) {
          std::cerr << "ignoring " << util::escapeControl(download.name) << " source of " << p << " without an URL...\n"
                    << std::flush;
          continue;
        }
        const source_view source(source_entry::download, compressionNamed(download.name), download.sha1, download.url,
                                 download.size);
        pendingSources_.push_back(PendingSource{raw->sha1, source});
        added = true;
      }
      if (!added) {
        refuse("file " + text(p) + ", has no downloads... it's pure bad.\n");
        return;
      }
      ancestors(p);
      // The last component is the key's last segment that is neither empty nor ".".
      const std::string& name = p.components.back();
      const auto nameAt = static_cast<std::uint32_t>(key.rfind(name));
      pendingFiles_.push_back(PendingFile{key, raw->sha1, raw->size, static_cast<std::uint32_t>(p.components.size()),
                                          nameAt, static_cast<std::uint32_t>(name.size()), entry.executable});
      return;
    }
  }
  r_.valid = false;
}

release ReleaseBuilder::finish() {
  // Every path is named now: what found the paths named twice goes before the maps grow.
  // (A container assigned {} is only emptied; swapped with a new one, it gives its room back.)
  std::vector<std::string_view>().swap(named_);
  std::unordered_set<std::string_view>().swap(seen_);
  std::deque<std::string>().swap(seenTexts_);
  // The sources go into their table in its order (by content, cheapest first, and of
  // sources as cheap as each other the first entry's), their texts copied once into room
  // made for exactly them.
  std::vector<SortKey> keys;
  keys.reserve(std::max(pendingSources_.size(), pendingFiles_.size()));
  for (std::uint32_t i = 0; i < pendingSources_.size(); ++i) keys.push_back(sortKey(0, pendingSources_[i].content, i));
  std::sort(keys.begin(), keys.end(), [this](const SortKey& a, const SortKey& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second != b.second) return a.second < b.second;
    const PendingSource& x = pendingSources_[a.index];
    const PendingSource& y = pendingSources_[b.index];
    if (x.content != y.content) return x.content < y.content;
    if (!asCheap(x.source, y.source)) return cheaper(x.source, y.source);
    return a.index < b.index;
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [this](const SortKey& a, const SortKey& b) {
                           const PendingSource& x = pendingSources_[a.index];
                           const PendingSource& y = pendingSources_[b.index];
                           return x.content == y.content && asCheap(x.source, y.source);
                         }),
             keys.end());
  std::size_t contents = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PendingSource& s = pendingSources_[keys[i].index];
    if (i == 0 || pendingSources_[keys[i - 1].index].content != s.content) ++contents;
    bytes += source_table::textBytes(s.content, s.source);
  }
  r_.sources.reserve(contents, keys.size(), bytes);
  for (const SortKey& k : keys) r_.sources.append(pendingSources_[k.index].content, pendingSources_[k.index].source);
  std::vector<PendingSource>().swap(pendingSources_);
  // The maps are filled in their own order, each element after the one before: a map
  // filled in any other order costs a walk down the tree, a cache miss a level, per element.
  // The order need only be nearly right: a hint that is wrong costs a walk, not a mistake.
  // Files by the number of their components, then their name (fast_path_compare's order).
  keys.clear();
  for (std::uint32_t i = 0; i < pendingFiles_.size(); ++i) {
    const PendingFile& f = pendingFiles_[i];
    keys.push_back(sortKey(f.depth, f.key.substr(f.nameAt, f.nameSize), i));
  }
  std::sort(keys.begin(), keys.end());
  for (const SortKey& k : keys) {
    const PendingFile& f = pendingFiles_[k.index];
    r_.files.emplace_hint(r_.files.end(), unixyPath(f.key), file_entry{std::string(f.sha1), f.executable, f.size});
  }
  std::vector<PendingFile>().swap(pendingFiles_);

  // A link may not stand where the release puts anything below it: writing there would
  // follow the link out of the folder. Nor may a file: no folder could be made there.
  for (const auto& [link, target] : r_.links) {
    if (r_.directories.count(link) != 0) {
      refuse("link " + text(link) + " is also the parent of other entries, refusing the release\n");
    }
  }
  for (const auto& [file, entry] : r_.files) {
    if (r_.directories.count(file) != 0) {
      refuse("file " + text(file) + " is also the parent of other entries, refusing the release\n");
    }
  }
  if (r_.valid) r_.directories.insert(path());
  return std::move(r_);
}

release release::fromTesselManifest(const ReleaseManifest& manifest) {
  ReleaseBuilder builder(manifest.files.size());
  std::vector<DownloadView> downloads;
  for (const auto& [key, entry] : manifest.files) {
    downloads.clear();
    for (const auto& [name, d] : entry.downloads) downloads.push_back(DownloadView{name, d.sha1, d.size, d.url});
    EntryView view{entry.type, entry.executable, std::nullopt, downloads.data(), downloads.size()};
    if (entry.target) view.target = *entry.target;
    builder.add(key, view);
  }
  return builder.finish();
}

release release::fromTesselManifestContents(const std::string& contents) {
  reflection::json::ParseContext::Errors errors;
  release r = readRelease(contents, errors);
  if (errors.empty()) return r;
  reportManifestErrors(errors);
  return release{};
}

release release::fromTesselManifestFile(brelin::filesystem::base_filesystem& fs, const path& file,
                                        std::error_code& ec) {
  const std::string contents = fs.read_regular_file(file, maxManifestFileBytes, false, ec);
  if (ec) return release{};
  return fromTesselManifestContents(contents);
}

}  // namespace tessel
