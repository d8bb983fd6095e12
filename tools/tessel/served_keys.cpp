/*
 * Answers whether a key lies where a web server would hand it out. Two kinds of test are used:
 * comparing paths and folder markers, which needs no listing of the tree, and walking the tree to
 * look into small files. Both whereServed and secretKeysServed pass a visitor to walkServed, which
 * reports each file under its served name together with its real path. Buffers read during a walk
 * are wiped after the test, whatever its result.
 */
#include "served_keys.h"

#include <algorithm>
#include <functional>
#include <set>

#include "signing/keys.h"
#include "util/strings.h"

namespace publisher {
namespace {

// No key file of ours is larger; larger files are not read to look for one.
constexpr std::uint64_t largestKeyFile = 4096;

using Visit = std::function<void(const std::string& relative, const fs::path& full, std::uint64_t size)>;

// Every regular file a server reaches below `dist`, links followed; each real folder is
// walked once, so a loop of links ends.
void walkServed(const fs::base_filesystem& filesystem, const fs::path& dist, const Visit& visit) {
  std::error_code ec;
  const fs::path root = filesystem.canonical(dist, ec);
  if (ec) return;
  struct Folder {
    fs::path real;
    std::string relative;
  };
  // Holds real paths, so a folder reachable by two names is reported under the first one found.
  // Files are not held here: a file and a link to it are both visited.
  std::set<fs::path> seen{root};
  std::vector<Folder> todo{{root, {}}};
  while (!todo.empty()) {
    const Folder folder = std::move(todo.back());
    todo.pop_back();
    const auto directory = filesystem.open_directory(folder.real, ec);
    std::string name;
    while (!ec && directory->advance(ec, name)) {
      const fs::path full = folder.real / name;
      const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      std::error_code entry;
      fs::file_status st = filesystem.symlink_status(full, entry);
      fs::path real = full;
      if (!entry && st.type == fs::file_type::symlink) {
        st = filesystem.status(full, entry);
        if (!entry) real = filesystem.canonical(full, entry);
      }
      if (entry) continue;
      if (st.type == fs::file_type::directory) {
        // The real path is listed next, while the relative one keeps the link's name, as a URL
        // would.
        if (seen.insert(real).second) todo.push_back({real, relative});
      } else if (st.type == fs::file_type::regular) {
        const std::uint64_t size = filesystem.file_size(real, entry);
        if (!entry) visit(relative, real, size);
      }
    }
    // An error ends the listing of this folder only; cleared, it does not carry over to the
    // folders still waiting.
    ec.clear();
  }
}

// `path` below `root`, both absolute and normal, as a relative path; empty when not below.
std::optional<std::string> inside(const fs::path& root, const fs::path& path) {
  // Compares whole components, so /srv/dist2/k is not below /srv/dist, and the root itself does
  // not count as below. For /srv/dist/keys/a the rest is keys/a.
  if (root.root != path.root || path.components.size() <= root.components.size() ||
      !std::equal(root.components.begin(), root.components.end(), path.components.begin())) {
    return std::nullopt;
  }
  const fs::path rest(path.components.begin() + static_cast<std::ptrdiff_t>(root.components.size()),
                      path.components.end(), "");
  return rest.toUnixyPath();
}

bool isTree(const fs::base_filesystem& filesystem, const fs::path& folder) {
  std::error_code ec;
  const auto type = [&](std::string_view name) {
    return filesystem.symlink_status(folder / std::string(name), ec).type;
  };
  // Either mark is enough: the lock file alone, or both folders together. Links are not followed
  // here, and an entry that cannot be looked up simply fails the type test.
  return type(lockName) == fs::file_type::regular ||
         (type(blobsFolder) == fs::file_type::directory && type(manifestsFolder) == fs::file_type::directory);
}

// A key file of tessel keygen, or of blockvale-logdecrypt keygen ("private-key: <64 hex>").
bool holdsSecretKey(const std::string& text) {
  if (signing::SigningKey::fromKeyFile(text)) return true;
  // Goes on after a mention that no key follows, so text that merely names the field does not hide
  // a later key.
  for (std::size_t at = text.find("private-key:"); at != std::string::npos; at = text.find("private-key:", at + 1)) {
    // The label is 12 characters long; the 80 after it leave room for blanks before the 64 digits.
    // A longer run, say 66 digits, is not taken for a key.
    const std::string value = util::trim(std::string_view(text).substr(at + 12, 80));
    const std::string digits = value.substr(0, value.find_first_not_of("0123456789abcdefABCDEF"));
    if (digits.size() == 64) return true;
  }
  return false;
}

std::optional<std::string> readSmall(const fs::base_filesystem& filesystem, const fs::path& file) {
  std::string error;
  return readBounded(filesystem, file, largestKeyFile, error);
}

}  // namespace

std::optional<fs::path> treeHolding(const fs::base_filesystem& filesystem, const fs::path& file) {
  std::error_code ec;
  const fs::path written = absolutePath(filesystem, file, ec);
  if (ec) return std::nullopt;
  const fs::path resolved = filesystem.weakly_canonical(written, ec);
  for (fs::path folder : {written, resolved}) {
    while (!folder.components.empty()) {
      // Steps up before testing, so the file itself is never tested: for /srv/dist/k the folders
      // are /srv/dist, /srv and then /.
      folder = folder.parent_path();
      if (isTree(filesystem, folder)) return folder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> whereServed(const fs::base_filesystem& filesystem, const fs::path& dist,
                                       const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  const fs::path tree = absolutePath(filesystem, dist, ec);
  const fs::path written = absolutePath(filesystem, file, ec);
  // The path as written comes first: a link inside the tree is served under its own name even when
  // its target lies elsewhere.
  if (auto relative = inside(tree, written)) return relative;
  const fs::path realTree = filesystem.weakly_canonical(tree, ec);
  const fs::path realFile = filesystem.weakly_canonical(written, ec);
  if (auto relative = inside(realTree, realFile)) return relative;
  std::optional<std::string> served;
  walkServed(filesystem, dist, [&](const std::string& relative, const fs::path& full, std::uint64_t size) {
    // After the first match the remaining files are passed over, and a differing size rules a file
    // out without reading it.
    if (served || size != bytes.size()) return;
    std::optional<std::string> text = readSmall(filesystem, full);
    if (text && *text == bytes) served = relative;
    if (text) signing::wipe(*text);
  });
  return served;
}

std::vector<std::string> secretKeysServed(const fs::base_filesystem& filesystem, const fs::path& dist) {
  std::vector<std::string> found;
  walkServed(filesystem, dist, [&](const std::string& relative, const fs::path& full, std::uint64_t size) {
    if (size > largestKeyFile) return;
    std::optional<std::string> text = readSmall(filesystem, full);
    if (text && holdsSecretKey(*text)) found.push_back(relative);
    if (text) signing::wipe(*text);
  });
  // The walk follows the order of directory listings; sorting makes the result independent of it.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace publisher
