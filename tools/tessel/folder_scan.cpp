/*
 * Walks a folder depth-first and sorts what it finds into one FolderScan, which Walk fills through
 * a reference while its folder() and entry() call each other. A bad entry adds a line to the
 * problems and the walk goes on, so one run reports them all. Links are judged only after the
 * walk, because a target may pass through a link that is found later. That judgement works on the
 * recorded paths alone and does not touch the disk again.
 */
#include "folder_scan.h"

#include <utf8.h>

#include <deque>

#include "printable.h"

namespace publisher {
namespace {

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

class Walk {
 public:
  Walk(const fs::base_filesystem& filesystem, const fs::path& folder, FolderScan& scan)
      : filesystem_(filesystem), folder_(folder), scan_(scan) {}

  // Recurses through entry(), so one directory stays open for each level of nesting. An empty
  // `relative` stands for the scanned folder itself.
  void folder(const fs::path& relative) {
    std::error_code ec;
    const std::unique_ptr<fs::base_directory> directory = filesystem_.open_directory(folder_ / relative, ec);
    if (ec) {
      problem(relative, "cannot be listed: " + ec.message());
      return;
    }
    std::string name;
    while (directory->advance(ec, name)) {
      fs::path child = relative;
      child.components.push_back(name);
      entry(child, name);
    }
    // advance() returns false both at the end and on an error; only `ec` tells a complete listing
    // from one cut short.
    if (ec) problem(relative, "cannot be listed: " + ec.message());
  }

 private:
  void problem(const fs::path& relative, const std::string& what) {
    const std::string shown = relative.empty() ? "the folder itself" : cli::printable(relative.toUnixyPath());
    scan_.problems.push_back(shown + " " + what);
  }

  void entry(const fs::path& relative, const std::string& name) {
    if (const std::string why = nameProblem(name); !why.empty()) {
      problem(relative, why);
      return;
    }
    const fs::path full = folder_ / relative;
    std::error_code ec;
    const fs::file_status st = filesystem_.symlink_status(full, ec);
    // The entry was listed a moment ago, so not_found here means it was removed in between.
    if (ec || st.type == fs::file_type::not_found) {
      problem(relative, "cannot be examined: " + (ec ? ec.message() : "it vanished during the scan"));
      return;
    }
    switch (st.type) {
      case fs::file_type::regular: {
        const std::uint64_t size = filesystem_.file_size(full, ec);
        if (ec) {
          problem(relative, "cannot be examined: " + ec.message());
          return;
        }
        scan_.files.push_back({relative, size, st.permissions == 1, {}});
        return;
      }
      case fs::file_type::directory:
        // Recorded before descending, so a parent always precedes its subfolders in `folders`.
        scan_.folders.push_back(relative);
        folder(relative);
        return;
      case fs::file_type::symlink: {
        const fs::path target = filesystem_.read_symlink(full, ec);
        if (ec) {
          problem(relative, "cannot be read: " + ec.message());
          return;
        }
        if (const std::string why = nameProblem(target.toUnixyPath()); !why.empty()) {
          problem(relative, "is a link whose target " + why.substr(4));
          return;
        }
        scan_.links.emplace_back(relative, target);
        return;
      }
      default:
        problem(relative, std::string("is ") + kindName(st.type) + ", not a file, folder or link");
        return;
    }
  }

  const fs::base_filesystem& filesystem_;
  const fs::path& folder_;
  FolderScan& scan_;
};

}  // namespace

// `link` must be a key of `links`, or at() throws. For a link a/b/l, `at` starts as a/b: the
// target ../../x ends at x and is accepted, while ../../../x meets its third ".." with `at` empty
// and is refused.
std::string linkProblem(const std::map<fs::path, fs::path>& links, const fs::path& link) {
  const fs::path& target = links.at(link);
  const std::string out = "is a link out of the folder (to " + cli::quoted(target.toUnixyPath()) + ")";
  if (target.empty()) return "is a link with an empty target";
  if (target.is_absolute()) return out;
  // Resolved the way the system will: from the link's folder, component by component,
  // replacing each link met on the way by its own target.
  std::vector<std::string> at(link.components.begin(), link.components.end() - 1);
  std::deque<std::string> todo(target.components.begin(), target.components.end());
  int hops = 0;
  while (!todo.empty()) {
    std::string component = std::move(todo.front());
    todo.pop_front();
    if (component == "..") {
      if (at.empty()) return out;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(component));
    const auto next = links.find(fs::path(at.begin(), at.end(), ""));
    if (next == links.end()) continue;
    // With a -> b and b -> a the two replace each other without end, so the 41st replacement stops
    // the loop. A longer chain that does end is refused in the same way.
    if (++hops > 40) return "is a link in a loop of links";
    if (next->second.is_absolute()) return out;
    // The link's own name gives way to its target, whose parts go before those still to do. With
    // lib -> usr/lib, the target lib/foo becomes usr, lib, foo.
    at.pop_back();
    todo.insert(todo.begin(), next->second.components.begin(), next->second.components.end());
  }
  return {};
}

FolderScan scanFolder(const fs::base_filesystem& filesystem, const fs::path& folder) {
  FolderScan scan;
  Walk(filesystem, folder, scan).folder({});
  const std::map<fs::path, fs::path> links(scan.links.begin(), scan.links.end());
  for (const auto& [link, target] : scan.links) {
    if (const std::string why = linkProblem(links, link); !why.empty()) {
      scan.problems.push_back(cli::printable(link.toUnixyPath()) + " " + why);
    }
  }
  return scan;
}

}  // namespace publisher
