// Building the release model from a release manifest. Every problem is reported on standard
// error and makes the release invalid; building goes on, so that one pass reports them all.
#include <iostream>
#include <sstream>

#include "tessel/release.h"
#include "util/escape.h"
#include "util/strings.h"

namespace tessel {
namespace {

using brelin::filesystem::path;

void addAncestors(release& r, const path& p) {
  for (path parent = p.parent_path(); !parent.components.empty(); parent = parent.parent_path()) {
    r.directories.insert(parent);
  }
}

CompressionType compressionNamed(const std::string& key) {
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

void refuse(release& r, const std::string& message) {
  std::cerr << message << std::flush;
  r.valid = false;
}

std::string text(const path& p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

}  // namespace

bool isSha1Text(std::string_view t) {
  return t.size() == 40 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

release release::fromTesselManifest(const ReleaseManifest& manifest) {
  release r;
  r.valid = true;
  path_set seen;
  for (const auto& [key, entry] : manifest.files) {
    // A NUL would cut the name short where the system reads it; no name holds a control
    // character.
    if (util::hasControlCharacter(key)) {
      refuse(r, "path " + util::escapeControl(key) + " holds a control character, refusing the release\n");
      continue;
    }
    const path p = path::fromUnixyPath(key);
    if (!seen.insert(p).second) {
      refuse(r, "we already have this path... " + text(p) + "\n");
      continue;
    }
    if (!staysInside(p)) {
      refuse(r, "path " + text(p) + " leaves the component folder, refusing the release\n");
      continue;
    }
    if (p.components.empty() && entry.type != SourceType::Directory) {
      refuse(r, "an entry without a path names the component folder itself, refusing the release\n");
      continue;
    }
    switch (entry.type) {
      case SourceType::Link:
        if (!entry.target || entry.target->empty()) {
          refuse(r, "symlink " + text(p) + " target is empty...\n");
          continue;
        }
        if (util::hasControlCharacter(*entry.target)) {
          refuse(r, "symlink " + text(p) + " has a target holding a control character, refusing the release\n");
          continue;
        }
        addAncestors(r, p);
        r.links[p] = path::fromUnixyPath(*entry.target);
        break;
      case SourceType::Directory:
        r.directories.insert(p);
        addAncestors(r, p);
        break;
      case SourceType::File: {
        const auto raw = entry.downloads.find("raw");
        if (raw == entry.downloads.end()) {
          refuse(r, "File " + text(p) + " has no raw download entry.\n");
          continue;
        }
        if (!isSha1Text(raw->second.sha1)) {
          refuse(r, "File " + text(p) + " has a raw SHA-1 that is not 40 hexadecimal digits, refusing the release\n");
          continue;
        }
        const file_entry file{raw->second.sha1, entry.executable, raw->second.size};
        bool added = false;
        for (const auto& [name, download] : entry.downloads) {
          if (download.url.empty()) {
            std::cerr << "ignoring " << util::escapeControl(name) << " source of " << p << " without an URL...\n"
                      << std::flush;
            continue;
          }
          r.sources[file.sha1].insert(
              source_entry{source_entry::download, compressionNamed(name), download.sha1, download.url, download.size});
          added = true;
        }
        if (!added) {
          refuse(r, "file " + text(p) + ", has no downloads... it's pure bad.\n");
          continue;
        }
        addAncestors(r, p);
        r.files[p] = file;
        break;
      }
      default:
        r.valid = false;
    }
  }

  // A link may not stand where the release puts anything below it: writing there would
  // follow the link out of the folder. Nor may a file: no folder could be made there.
  for (const auto& [link, target] : r.links) {
    if (r.directories.count(link) != 0) {
      refuse(r, "link " + text(link) + " is also the parent of other entries, refusing the release\n");
    }
  }
  for (const auto& [file, entry] : r.files) {
    if (r.directories.count(file) != 0) {
      refuse(r, "file " + text(file) + " is also the parent of other entries, refusing the release\n");
    }
  }
  if (r.valid) r.directories.insert(path());
  return r;
}

release release::fromTesselManifestContents(const std::string& contents) {
  const auto manifest = readReleaseManifest(contents);
  if (!manifest) return release{};
  return fromTesselManifest(*manifest);
}

release release::fromTesselManifestFile(brelin::filesystem::base_filesystem& fs, const path& file, std::error_code& ec) {
  const std::string contents = readWholeFile(fs, file, ec);
  if (ec) return release{};
  return fromTesselManifestContents(contents);
}

}  // namespace tessel
