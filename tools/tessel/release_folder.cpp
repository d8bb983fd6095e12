// tessel release: turns a folder into a release of the distribution tree.
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "codec/sha1.h"
#include "lzma_encoder.h"
#include "publisher.h"
#include "threadpool/executer.h"

namespace fs = std::filesystem;

namespace {

// Writes through a temporary file, so that a served file is only ever whole. Two files with
// the same content may be stored at once: each writer has a temporary of its own.
bool writeAtomically(const fs::path& p, const std::string& bytes) {
  static std::atomic<unsigned long> serial{0};
  const fs::path temporary = p.string() + ".tmp" + std::to_string(serial++);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, p, ec);
  if (ec) fs::remove(temporary, ec);
  return fs::exists(p, ec);
}

struct Content {
  std::string sha1;
  std::uint64_t size = 0;
  std::string lzmaSha1;  // empty: no LZMA copy is offered
  std::uint64_t lzmaSize = 0;
  bool ok = true;
};

// Stores one file's content (once per SHA-1) and its LZMA copy; runs on the pool.
Content store(const fs::path& file, const fs::path& blobs, LzmaMode mode) {
  Content c;
  const std::string bytes = readAll(file);
  c.sha1 = sha1(bytes);
  c.size = bytes.size();
  const fs::path raw = blobs / c.sha1;
  if (!fs::exists(raw) && !writeAtomically(raw, bytes)) c.ok = false;
  if (mode == LzmaMode::Never) return c;
  const fs::path packedPath = blobs / (c.sha1 + ".lzma");
  std::string packed = fs::exists(packedPath) ? readAll(packedPath) : lzma_alone::encode(bytes);
  if (packed.empty()) {
    c.ok = false;
    return c;
  }
  if (mode == LzmaMode::Auto && packed.size() >= bytes.size()) return c;  // not worth it
  if (!fs::exists(packedPath) && !writeAtomically(packedPath, packed)) c.ok = false;
  c.lzmaSha1 = sha1(packed);
  c.lzmaSize = packed.size();
  return c;
}

// Whether a link's target, read relative to the link's folder, stays inside the release.
bool staysInside(const fs::path& relativeLink, const fs::path& target) {
  if (target.is_absolute()) return false;
  const fs::path resolved = (relativeLink.parent_path() / target).lexically_normal();
  return !resolved.empty() && *resolved.begin() != "..";
}

}  // namespace

int releaseFolder(const ReleaseOptions& o) {
  const fs::path root(o.folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "tessel: " << o.folder << " is not a folder\n";
    return 2;
  }
  const fs::path blobs = fs::path(o.dist) / "blobs";
  const fs::path manifests = fs::path(o.dist) / "manifests";
  fs::create_directories(blobs, ec);
  fs::create_directories(manifests, ec);
  if (ec) {
    std::cerr << "tessel: cannot create " << o.dist << ": " << ec.message() << "\n";
    return 2;
  }

  Json::Value files(Json::objectValue);
  std::map<std::string, std::future<Content>> pending;
  std::map<std::string, bool> executables;
  bool refused = false;
  {
    threadpool::Executer pool("tessel", static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path relative = it->path().lexically_relative(root);
      const std::string key = relative.generic_string();
      const auto status = it->symlink_status();
      Json::Value entry(Json::objectValue);
      if (fs::is_symlink(status)) {
        const fs::path target = fs::read_symlink(it->path());
        if (!staysInside(relative, target)) {
          std::cerr << "tessel: link " << key << " points outside the release (" << target.string() << ")\n";
          refused = true;
          continue;
        }
        entry["type"] = "Link";
        entry["target"] = target.generic_string();
        files[key] = entry;
      } else if (fs::is_directory(status)) {
        entry["type"] = "Directory";
        files[key] = entry;
      } else if (fs::is_regular_file(status)) {
        executables[key] = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        const fs::path file = it->path();
        pending.emplace(key, pool.addTask([file, blobs, mode = o.lzma] { return store(file, blobs, mode); },
                                          static_cast<long long>(fs::file_size(file, ec))));
      } else {
        std::cerr << "tessel: " << key << " is neither a file, a folder nor a link\n";
        refused = true;
      }
    }
    if (ec) {
      std::cerr << "tessel: cannot read " << o.folder << ": " << ec.message() << "\n";
      refused = true;
    }
    for (auto& [key, future] : pending) {
      const Content c = future.get();
      if (!c.ok) {
        std::cerr << "tessel: cannot store the content of " << key << "\n";
        refused = true;
        continue;
      }
      Json::Value entry(Json::objectValue);
      entry["type"] = "File";
      entry["executable"] = executables[key];
      entry["downloads"]["raw"]["sha1"] = c.sha1;
      entry["downloads"]["raw"]["size"] = Json::UInt64(c.size);
      entry["downloads"]["raw"]["url"] = o.baseUrl + "/blobs/" + c.sha1;
      if (!c.lzmaSha1.empty()) {
        entry["downloads"]["lzma"]["sha1"] = c.lzmaSha1;
        entry["downloads"]["lzma"]["size"] = Json::UInt64(c.lzmaSize);
        entry["downloads"]["lzma"]["url"] = o.baseUrl + "/blobs/" + c.sha1 + ".lzma";
      }
      files[key] = entry;
    }
  }
  if (refused) return 1;

  Json::Value manifest(Json::objectValue);
  manifest["files"] = files;
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), manifest);
  const std::string digest = sha1(text);
  if (!writeAtomically(manifests / (digest + ".json"), text)) {
    std::cerr << "tessel: cannot write the release manifest\n";
    return 2;
  }
  std::cout << o.baseUrl << "/manifests/" << digest << ".json " << digest << " " << text.size() << "\n";
  return 0;
}
