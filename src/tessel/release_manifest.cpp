// Building the release model from a release manifest. Every problem is reported on standard
// error and makes the release invalid; building goes on, so that one pass reports them all.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <sstream>
#include <vector>

#include "tessel/release.h"
#include "tessel/release_builder.h"
#include "tessel/release_reader.h"
#include "util/escape.h"
#include "util/strings.h"

namespace tessel {
namespace {

using brelin::filesystem::path;

void addAncestors(release& r, const path& p) {
  for (path parent = p.parent_path(); !parent.components.empty(); parent = parent.parent_path()) {
    if (!r.directories.insert(parent).second) break;  // its own ancestors are there already
  }
}

// The first eight bytes as a number that orders as the bytes do.
std::uint64_t orderPrefix(std::string_view text) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return prefix;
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

ReleaseBuilder::ReleaseBuilder(std::size_t entries) {
  r_.valid = true;
  seen_.reserve(entries);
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
  // A NUL would cut the name short where the system reads it; no name holds a control
  // character.
  if (util::hasControlCharacter(key)) {
    refuse("path " + util::escapeControl(key) + " holds a control character, refusing the release\n");
    return;
  }
  const path p = unixyPath(key);
  // A key whose length and root match its components joined by "/" is that text: a "."
  // or an empty component would have made it longer.
  const std::string_view named = isCanonical(key, p) ? key : std::string_view(seenTexts_.emplace_back(canonicalText(p)));
  if (!seen_.insert(named).second) {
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
      const file_entry file{std::string(raw->sha1), entry.executable, raw->size};
      bool added = false;
      for (std::size_t i = 0; i < entry.downloadCount; ++i) {
        const DownloadView& download = entry.downloads[i];
        if (download.url.empty()) {
          std::cerr << "ignoring " << util::escapeControl(download.name) << " source of " << p << " without an URL...\n"
                    << std::flush;
          continue;
        }
        pendingSources_.push_back(PendingSource{
            orderPrefix(raw->sha1), raw->sha1,
            source_entry{source_entry::download, compressionNamed(download.name), std::string(download.sha1),
                         std::string(download.url), download.size}});
        added = true;
      }
      if (!added) {
        refuse("file " + text(p) + ", has no downloads... it's pure bad.\n");
        return;
      }
      ancestors(p);
      pendingFiles_.emplace_back(p, file);
      return;
    }
  }
  r_.valid = false;
}

release ReleaseBuilder::finish() {
  // The maps are filled in their own order, each element after the one before: a map
  // filled in any other order costs a walk down the tree, a cache miss a level, per element.
  std::vector<std::uint32_t> order(pendingSources_.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    const PendingSource& x = pendingSources_[a];
    const PendingSource& y = pendingSources_[b];
    return x.prefix != y.prefix ? x.prefix < y.prefix : x.sha1 < y.sha1;
  });
  auto sources = r_.sources.end();
  for (const std::uint32_t i : order) {
    PendingSource& s = pendingSources_[i];
    if (sources == r_.sources.end() || sources->first != s.sha1) {
      sources = r_.sources.emplace_hint(r_.sources.end(), std::string(s.sha1), std::set<source_entry, source_entry_sorting>());
    }
    sources->second.insert(std::move(s.source));
  }
  pendingSources_ = {};
  order.resize(pendingFiles_.size());
  std::iota(order.begin(), order.end(), 0u);
  const brelin::filesystem::fast_path_compare fileOrder;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return fileOrder(pendingFiles_[a].first, pendingFiles_[b].first); });
  for (const std::uint32_t i : order) r_.files.emplace_hint(r_.files.end(), std::move(pendingFiles_[i]));
  pendingFiles_ = {};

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
  seen_.clear();
  seenTexts_.clear();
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

release release::fromTesselManifestFile(brelin::filesystem::base_filesystem& fs, const path& file, std::error_code& ec) {
  const std::string contents = readWholeFile(fs, file, ec);
  if (ec) return release{};
  return fromTesselManifestContents(contents);
}

}  // namespace tessel
