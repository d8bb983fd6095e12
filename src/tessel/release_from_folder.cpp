// Building the release model from a folder on disk. The walk runs on the calling thread,
// and takes the hash of a file that the SHA-1 cache identifies (inode, times, size) from the
// cache; the other regular files are hashed on a pool of 8 threads, smallest first.
#include <iostream>
#include <memory>
#include <optional>

#include "fs/directory_iterator.h"
#include "tessel/release.h"
#include "tessel/sha1_cacher.h"
#include "threadpool/executer.h"

namespace tessel {
namespace {

using brelin::filesystem::file_type;
using brelin::filesystem::path;
using HashResult = std::pair<path, file_entry>;

// Sorts each entry of the walk into the release. A file whose hash is not cached goes in only at
// collect(), which must therefore follow the last visit(). Queued jobs hold `this`, so the object
// must stay in place while they run.
class Inspection {
 public:
  Inspection(brelin::filesystem::base_filesystem& fs, Sha1Cacher& cache) : fs_(fs), cache_(cache) {}

  // One entry: relative path r, full path f. False when the entry cannot be represented.
  bool visit(release& out, const path& r, const path& f, std::error_code& ec) {
    const auto details = fs_.symlink_details(f, ec);
    // An entry that is gone comes back as a type, not an error; 2 is ENOENT, which makes it fail
    // like any other.
    if (!ec && details.type == file_type::not_found) ec.assign(2, std::generic_category());
    if (ec) {
      std::cerr << "symlink_status failed with path " << f << " error: " << ec.message() << "\n" << std::flush;
      return false;
    }
    switch (details.type) {
      case file_type::regular: {
        const std::uint64_t size = details.size;
        // Only the owner's execute bit counts.
        const bool executable = (details.mode & 0100) != 0;
        if (std::string known = cache_.knownHash(r, details); !known.empty()) {
          out.files[r] = file_entry{std::move(known), executable, size};
          return true;
        }
        if (!workers_) workers_.emplace("sha1_worker", 8);
        // The job copies its paths, since the walk moves on before it runs, and returns its result
        // instead of touching `out`, so the release's maps need no lock.
        workers_->addWork(
            [this, r, f, executable, size, details] {
              return HashResult{r, file_entry{cache_.hashFile(f, r, details), executable, size}};
            },
            static_cast<long long>(size));
        return true;
      }
      case file_type::directory: out.directories.insert(r); return true;
      case file_type::symlink: {
        path target = fs_.read_symlink(f, ec);
        if (ec) return false;
        out.links[r] = std::move(target);
        return true;
      }
      default:
        std::cerr << f << " is something we can't handle yet; an update removes it\n" << std::flush;
        // Such an entry does not make the release invalid.
        out.unexpected.insert(r);
        return true;
    }
  }

  void collect(release& out) {
    // Without a pool, no file needed hashing and `out` is complete already.
    if (!workers_) return;
    for (auto& [r, entry] : workers_->consumeResults()) out.files[r] = std::move(entry);
  }

 private:
  brelin::filesystem::base_filesystem& fs_;
  Sha1Cacher& cache_;
  std::optional<threadpool::Worker<HashResult>> workers_;  // started by the first file to hash
};

release inspect(brelin::filesystem::base_filesystem& fs, const path& folder, Sha1Cacher& cache, std::error_code& ec) {
  ec.clear();
  release out;
  out.valid = true;
  Inspection inspection(fs, cache);

  // The folder itself is visited first, so a missing one fails here and the walk never starts.
  if (!inspection.visit(out, path::fromAbstractPath("."), folder, ec)) {
    out.valid = false;
  } else {
    const std::size_t depth = folder.components.size();
    for (brelin::filesystem::recursive_directory_iterator it(fs, folder, ec), end; it != end; ++it) {
      if (ec) break;
      path relative = it->path;
      // Strips the inspected folder's own names: for the folder "a/b", "a/b/c/d" becomes "c/d".
      relative.erase_first_n(depth);
      if (!inspection.visit(out, relative, folder / relative, ec)) {
        out.valid = false;
        break;
      }
    }
    // A failed visit() has already cleared `valid`, so an error found with it still set came from
    // the iterator. The check below reports both kinds.
    if (ec && out.valid) {
      std::cerr << "Error while iterating:" << ec.message() << "\n" << std::flush;
      out.valid = false;
    }
  }
  if (ec) {
    std::cerr << "Failed to iterate over the " << folder << " directory: " << ec.message() << "\n" << std::flush;
    out.valid = false;
  }
  // Runs after a failed walk too, but collecting hashes does not make the release valid again.
  inspection.collect(out);
  return out;
}

}  // namespace

release release::fromInspectedFolder(brelin::filesystem::base_filesystem& fs, const path& folder, std::error_code& ec) {
  // The inspection keeps a reference to this cache and its jobs hash through it, so it must
  // outlive the call to inspect().
  Sha1Cacher cache(fs);
  return inspect(fs, folder, cache, ec);
}

release release::fromInspectedFolderWithPersistentCache(brelin::filesystem::base_filesystem& fs, const path& folder,
                                                        const path& cacheFile, std::error_code& ec) {
  Sha1Cacher cache(fs, cacheFile);
  return inspect(fs, folder, cache, ec);
}

}  // namespace tessel
