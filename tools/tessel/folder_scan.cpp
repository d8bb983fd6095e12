#include "folder_scan.h"

#include <utf8.h>

#include <deque>

#include "printable.h"

namespace publisher {
namespace {

// Folders followed inside followed folders; deeper than this is taken for a loop.
constexpr std::size_t deepestFollow = 40;

// Why a name cannot be carried by a release manifest, or empty. The manifest is JSON, which
// holds UTF-8 only (its writer would replace other bytes and the launcher would make a file
// of another name), and control characters would break the lines of the launcher's cache.
std::string nameProblem(const std::string& name) {
  if (!utf8::is_valid(name.begin(), name.end())) return "has a name that is not UTF-8";
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
    // character; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "has a control character in its name";
  }
  return {};
}

const char* kindName(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    default: return "of an unknown kind";
  }
}

// One folder tree (the release folder, or a folder a followed link leads to) walked into
// the scan under the path it has in the release.
class Scanner {
 public:
  Scanner(const fs::base_filesystem& filesystem, bool followLinks, FolderScan& scan)
      : filesystem_(filesystem), followLinks_(followLinks), scan_(scan) {}

  // `roots`: the folders being walked, outermost first; `source` is the last of them.
  void tree(const fs::path& source, const fs::path& published, std::vector<fs::path> roots) {
    std::vector<std::pair<fs::path, fs::path>> links;  // relative to `source`
    folder(source, {}, published, links);
    const std::map<fs::path, fs::path> byLink(links.begin(), links.end());
    for (const auto& [link, target] : links) {
      const fs::path where = published / link;
      const LinkReach reach = reachOf(byLink, link);
      if (reach == LinkReach::Inside) {
        scan_.links.emplace_back(where, target);
      } else if (reach == LinkReach::Outside && followLinks_) {
        follow(source / link, where, target, roots);
      } else {
        problem(where, linkProblem(byLink, link));
      }
    }
  }

 private:
  void problem(const fs::path& relative, const std::string& what) {
    const std::string shown = relative.empty() ? "the folder itself" : cli::printable(relative.toUnixyPath());
    scan_.problems.push_back(shown + " " + what);
  }

  void folder(const fs::path& source, const fs::path& relative, const fs::path& published,
              std::vector<std::pair<fs::path, fs::path>>& links) {
    std::error_code ec;
    const std::unique_ptr<fs::base_directory> directory = filesystem_.open_directory(source / relative, ec);
    if (ec) {
      problem(published / relative, "cannot be listed: " + ec.message());
      return;
    }
    std::string name;
    while (directory->advance(ec, name)) {
      fs::path child = relative;
      child.components.push_back(name);
      entry(source, child, published, links);
    }
    if (ec) problem(published / relative, "cannot be listed: " + ec.message());
  }

  void entry(const fs::path& source, const fs::path& relative, const fs::path& published,
             std::vector<std::pair<fs::path, fs::path>>& links) {
    const fs::path where = published / relative;
    if (const std::string why = nameProblem(relative.components.back()); !why.empty()) {
      problem(where, why);
      return;
    }
    const fs::path full = source / relative;
    std::error_code ec;
    const fs::file_status st = filesystem_.symlink_status(full, ec);
    if (ec || st.type == fs::file_type::not_found) {
      problem(where, "cannot be examined: " + (ec ? ec.message() : "it vanished during the scan"));
      return;
    }
    switch (st.type) {
      case fs::file_type::regular: file(full, where, st, published.empty() ? fs::path() : full); return;
      case fs::file_type::directory:
        scan_.folders.push_back(where);
        folder(source, relative, published, links);
        return;
      case fs::file_type::symlink: {
        const fs::path target = filesystem_.read_symlink(full, ec);
        if (ec) {
          problem(where, "cannot be read: " + ec.message());
          return;
        }
        if (const std::string why = nameProblem(target.toUnixyPath()); !why.empty()) {
          problem(where, "is a link whose target " + why.substr(4));
          return;
        }
        links.emplace_back(relative, target);
        return;
      }
      default: problem(where, std::string("is ") + kindName(st.type) + ", not a file, folder or link"); return;
    }
  }

  // A file whose bytes are read from `full` (`followed`, unless it is the release folder's
  // own): one that cannot be opened is a problem now, with the others, rather than when it
  // is hashed.
  void file(const fs::path& full, const fs::path& where, const fs::file_status& st, fs::path followed) {
    std::error_code ec;
    const std::uint64_t size = filesystem_.file_size(full, ec);
    if (ec) {
      problem(where, "cannot be examined: " + ec.message());
      return;
    }
    fs::file_handle handle = filesystem_.open_file(full, "rb", ec);
    std::error_code ignored;
    filesystem_.close_file(handle, ignored);
    if (ec) {
      problem(where, "cannot be read: " + ec.message());
      return;
    }
    scan_.files.push_back({where, std::move(followed), size, st.permissions == 1, {}});
  }

  // Publishes at `where` what the link at `full` leads to.
  void follow(const fs::path& full, const fs::path& where, const fs::path& target, std::vector<fs::path> roots) {
    std::error_code ec;
    const fs::path resolved = filesystem_.canonical(full, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) {
      problem(where, "is a link in a loop of links");
      return;
    }
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      problem(where, "is a link to nothing (to " + cli::quoted(target.toUnixyPath()) + ")");
      return;
    }
    const fs::file_status st = ec ? fs::file_status{} : filesystem_.status(resolved, ec);
    if (ec) {
      problem(where, "cannot be followed: " + ec.message());
      return;
    }
    if (st.type == fs::file_type::regular) {
      ++scan_.followed;
      file(resolved, where, st, resolved);
      return;
    }
    if (st.type != fs::file_type::directory) {
      problem(where, std::string("leads to ") + kindName(st.type) + ", not a file or folder");
      return;
    }
    // A folder that holds one being walked, or the link itself, would hold itself.
    const fs::path linkFolder = filesystem_.canonical(full.parent_path(), ec);
    bool loop = ec || roots.size() > deepestFollow || filesystem_.is_in_subtree(resolved, linkFolder, ec);
    for (const fs::path& root : roots) loop = loop || filesystem_.is_in_subtree(resolved, root, ec);
    if (loop) {
      problem(where, "is a link in a loop of links");
      return;
    }
    ++scan_.followed;
    scan_.folders.push_back(where);
    roots.push_back(resolved);
    tree(resolved, where, std::move(roots));
  }

  const fs::base_filesystem& filesystem_;
  const bool followLinks_;
  FolderScan& scan_;
};

}  // namespace

LinkReach reachOf(const std::map<fs::path, fs::path>& links, const fs::path& link) {
  const fs::path& target = links.at(link);
  if (target.empty()) return LinkReach::Empty;
  if (target.is_absolute()) return LinkReach::Outside;
  // Resolved the way the system will: from the link's folder, component by component,
  // replacing each link met on the way by its own target.
  std::vector<std::string> at(link.components.begin(), link.components.end() - 1);
  std::deque<std::string> todo(target.components.begin(), target.components.end());
  int hops = 0;
  while (!todo.empty()) {
    std::string component = std::move(todo.front());
    todo.pop_front();
    if (component == "..") {
      if (at.empty()) return LinkReach::Outside;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(component));
    const auto next = links.find(fs::path(at.begin(), at.end(), ""));
    if (next == links.end()) continue;
    if (++hops > 40) return LinkReach::Loop;
    if (next->second.is_absolute()) return LinkReach::Outside;
    at.pop_back();
    todo.insert(todo.begin(), next->second.components.begin(), next->second.components.end());
  }
  return LinkReach::Inside;
}

std::string linkProblem(const std::map<fs::path, fs::path>& links, const fs::path& link) {
  switch (reachOf(links, link)) {
    case LinkReach::Inside: return {};
    case LinkReach::Empty: return "is a link with an empty target";
    case LinkReach::Loop: return "is a link in a loop of links";
    case LinkReach::Outside: break;
  }
  return "is a link out of the folder (to " + cli::quoted(links.at(link).toUnixyPath()) + ")";
}

FolderScan scanFolder(const fs::base_filesystem& filesystem, const fs::path& folder, bool followLinks) {
  FolderScan scan;
  scan.folder = folder;
  Scanner(filesystem, followLinks, scan).tree(folder, {}, {folder});
  return scan;
}

}  // namespace publisher
