#include "tessel/update_solution.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "tessel/order_word.h"

namespace tessel {
namespace {

using brelin::filesystem::path;

// The first eight bytes of a path's components written one after another, each ended by a
// zero byte (no name holds one): that text orders as compare() does, so most comparisons of
// two paths are settled by these words, and the paths are compared themselves only on a tie.
std::uint64_t leadingWord(const path& p) {
  std::uint64_t word = 0;
  std::size_t taken = 0;
  for (const std::string& name : p.components) {
    for (std::size_t i = 0; i <= name.size() && taken < 8; ++i, ++taken) {
      word = word << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    if (taken == 8) return word;
  }
  return taken == 0 ? 0 : word << (8 * (8 - taken));
}

// A path-keyed map's entries in the order of compare(): the order in which the solution
// lists what it takes from them. Sorting pointers once replaces copying every key into a
// set, and the entry found travels with its key instead of being looked up again.
template <typename Map>
std::vector<const typename Map::value_type*> extract_keys(const Map& map) {
  using Entry = const typename Map::value_type*;
  std::vector<std::pair<std::uint64_t, Entry>> keyed;
  keyed.reserve(map.size());
  bool rooted = false;  // compare() orders by the root first, which the word leaves out
  for (const auto& entry : map) {
    rooted = rooted || !entry.first.root.empty();
    keyed.emplace_back(leadingWord(entry.first), &entry);
  }
  std::sort(keyed.begin(), keyed.end(), [rooted](const auto& a, const auto& b) {
    if (!rooted && a.first != b.first) return a.first < b.first;
    return a.second->first.compare(b.second->first) < 0;
  });
  std::vector<Entry> keys;
  keys.reserve(keyed.size());
  for (const auto& [word, entry] : keyed) keys.push_back(entry);
  return keys;
}

// Walks two such lists at once: onlyInA(a), onlyInB(b) and inBoth(a, b), in compare() order.
template <typename A, typename B, typename OnlyA, typename OnlyB, typename Both>
void split_by_presence(const std::vector<A>& a, const std::vector<B>& b, OnlyA onlyInA, OnlyB onlyInB, Both inBoth) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const int order = i == a.size() ? 1 : j == b.size() ? -1 : a[i]->first.compare(b[j]->first);
    if (order < 0) {
      onlyInA(a[i++]);
    } else if (order > 0) {
      onlyInB(b[j++]);
    } else {
      inBoth(a[i++], b[j++]);
    }
  }
}

}  // namespace

const char* operationName(update_operation::Type type) {
  switch (type) {
    case update_operation::CopyFile: return "CopyFile";
    case update_operation::DeleteFile: return "DeleteFile";
    case update_operation::Mklink: return "Mklink";
    case update_operation::Mkdir: return "Mkdir";
    case update_operation::Rmdir: return "Rmdir";
    case update_operation::SetPermissions: return "SetPermissions";
    case update_operation::Decompress: return "Decompress";
  }
  return "Unknown";
}

download_operation::download_operation(const file_entry& file, const source_view& source)
    : download_operation(file.sha1, file.size, source) {}

download_operation::download_operation(std::string_view contentSha1, std::uint64_t contentSize,
                                       const source_view& source)
    : compression(source.compression),
      sha1(contentSha1),
      download_sha1(source.sha1),
      url(source.url),
      size(source.size),
      content_size(contentSize) {}

path update_solution::stagedFileOf(std::size_t download) const {
  return staging / std::string(downloads.at(download).sha1);
}

path update_solution::sourceOf(const update_operation& op) const {
  const bool staged = op.type == update_operation::CopyFile || op.type == update_operation::Decompress;
  return staged && op.download != update_operation::noDownload ? stagedFileOf(op.download) : op.source;
}

update_solution computeUpdateSolution(const path& stagingFolder, const release& current, const release& target) {
  update_solution solution;
  if (!current.valid || !target.valid) return solution;
  solution.valid = true;
  solution.staging = stagingFolder;

  const auto byPath = [](const path* a, const path* b) { return a->compare(*b) < 0; };
  std::vector<const path*> toRemove;
  std::vector<std::pair<const path*, const file_entry*>> toCreate;  // in path order, as all lists below
  std::vector<std::pair<const path*, bool>> permissionChanges;
  split_by_presence(
      extract_keys(current.files), extract_keys(target.files),
      [&](const auto* was) { toRemove.push_back(&was->first); },
      [&](const auto* wanted) { toCreate.emplace_back(&wanted->first, &wanted->second); },
      [&](const auto* was, const auto* wanted) {
        if (was->second.sha1 != wanted->second.sha1) {
          toRemove.push_back(&was->first);
          toCreate.emplace_back(&wanted->first, &wanted->second);
        } else if (was->second.executable != wanted->second.executable) {
          permissionChanges.emplace_back(&wanted->first, wanted->second.executable);
        }
      });

  std::vector<std::pair<const path*, const path*>> linksToCreate;
  split_by_presence(
      extract_keys(current.links), extract_keys(target.links),
      [&](const auto* was) { toRemove.push_back(&was->first); },
      [&](const auto* wanted) { linksToCreate.emplace_back(&wanted->first, &wanted->second); },
      [&](const auto* was, const auto* wanted) {
        if (was->second.compare(wanted->second) != 0) {
          toRemove.push_back(&was->first);
          linksToCreate.emplace_back(&wanted->first, &wanted->second);
        }
      });

  for (const path& p : current.unexpected) toRemove.push_back(&p);
  std::sort(toRemove.begin(), toRemove.end(), byPath);
  toRemove.erase(std::unique(toRemove.begin(), toRemove.end(), [](const path* a, const path* b) { return *a == *b; }),
                 toRemove.end());

  std::set<path, brelin::filesystem::longest_path_first> dirsToRemove;
  for (const path& d : current.directories) {
    if (target.directories.count(d) == 0) dirsToRemove.insert(d);
  }
  std::set<path, brelin::filesystem::shortest_path_first> dirsToCreate;
  for (const path& d : target.directories) {
    if (current.directories.count(d) == 0) dirsToCreate.insert(d);
  }

  auto& ops = solution.operations;
  // Sized once: a release may have many files, and a growing vector holds two copies.
  ops.reserve(toRemove.size() + dirsToRemove.size() + dirsToCreate.size() + toCreate.size() + linksToCreate.size() +
              permissionChanges.size());
  for (const path* p : toRemove) ops.push_back({update_operation::DeleteFile, {}, *p, false});
  for (const path& d : dirsToRemove) ops.push_back({update_operation::Rmdir, {}, d, false});
  for (const path& d : dirsToCreate) ops.push_back({update_operation::Mkdir, {}, d, false});

  // Every content to create, once, with the first download that obtains it: the files to
  // create, sorted by content SHA-1, are matched against the sources, sorted the same way, in
  // one walk (or, for a few files, one lookup each), rather than through hash tables as
  // large as the release.
  struct Content {
    source_table::sources sources;  // in the target release (none: no download obtains it)
    std::uint32_t download = update_operation::noDownload;
  };
  std::vector<Content> contents;
  std::vector<std::uint32_t> contentOf(toCreate.size());  // per file to create
  {
    const auto sha1Of = [&](std::uint32_t i) -> const std::string& { return toCreate[i].second->sha1; };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> bySha1(toCreate.size());  // (first bytes, file)
    for (std::uint32_t i = 0; i < bySha1.size(); ++i) bySha1[i] = {orderWord(sha1Of(i)), i};
    std::sort(bySha1.begin(), bySha1.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return sha1Of(a.second) < sha1Of(b.second);
    });
    const bool few = bySha1.size() * 16 < target.sources.size();
    auto sources = target.sources.begin();
    const std::string* previous = nullptr;
    for (const auto& [prefix, i] : bySha1) {
      const std::string& sha1 = sha1Of(i);
      if (previous == nullptr || *previous != sha1) {
        if (few) {
          sources = target.sources.lower_bound(sha1);
        } else {
          while (sources != target.sources.end() && sources->first < sha1) ++sources;
        }
        Content c;
        if (sources != target.sources.end() && sources->first == sha1) c.sources = sources->second;
        contents.push_back(c);
        previous = &sha1;
      }
      contentOf[i] = static_cast<std::uint32_t>(contents.size() - 1);
    }
  }
  solution.downloads.reserve(contents.size());
  for (std::uint32_t i = 0; i < toCreate.size(); ++i) {
    const auto& [p, e] = toCreate[i];
    Content& c = contents[contentOf[i]];
    const auto source = std::find_if(c.sources.begin(), c.sources.end(),
                                     [](const source_view& s) { return s.kind == source_entry::download; });
    const bool found = source != c.sources.end();
    if (found && c.download == update_operation::noDownload) {
      c.download = static_cast<std::uint32_t>(solution.downloads.size());
      solution.downloads.emplace_back(*e, *source);
    }
    const bool lzma = found && source->compression == CompressionType::Lzma;
    // The staged file is named only for a content that no download stages.
    path staged = c.download == update_operation::noDownload ? stagingFolder / e->sha1 : path();
    ops.push_back({lzma ? update_operation::Decompress : update_operation::CopyFile, std::move(staged), *p,
                   e->executable, c.download});
  }

  for (const auto& [p, t] : linksToCreate) ops.push_back({update_operation::Mklink, *p, *t, false});
  for (const auto& [p, executable] : permissionChanges) {
    ops.push_back({update_operation::SetPermissions, {}, *p, executable});
  }
  return solution;
}

}  // namespace tessel
