// tessel gc: removes from a distribution tree the contents and release manifests that no
// product manifest of the tree lists (directly or through a listed release), and the
// temporaries of killed runs. A tree with problems is left alone: what a missing or broken
// manifest would list cannot be known.
#include <iostream>

#include "fs/posix_filesystem.h"
#include "printable.h"
#include "publisher.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel gc",
    "DIST [options]",
    "Removes the contents and release manifests that no product manifest in DIST lists.",
    {{"dry-run", "", "only list what would be removed"}, quietOption},
    {"DIST"},
    "Every product manifest in DIST counts, of every channel and build. A release made but not\n"
    "yet published is listed by none: publish it before collecting."};

}  // namespace

int runGc(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const fs::path& dist = tree->dist;
  const bool dryRun = tree->arguments.has("dry-run");

  if (!treeExists(command, dist, status)) return status;
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  std::string error;
  std::unique_ptr<TreeLock> lock;
  if (!dryRun && !(lock = TreeLock::acquire(filesystem, dist, nullptr, error))) {
    return cli::fail(command.program, cli::printable(error));
  }
  const TreeIndex index = indexTree(filesystem, dist);
  if (!index.problems.empty()) {
    for (const std::string& p : index.problems) std::cerr << command.program << ": " << p << "\n";
    return cli::fail(command.program, std::to_string(index.problems.size()) +
                                          (index.problems.size() == 1 ? " problem" : " problems") +
                                          "; nothing was removed (tessel verify tells more)");
  }
  std::uint64_t bytes = 0;
  std::size_t removed = 0;
  bool complete = true;
  for (const std::string& orphan : index.orphans) {
    const fs::path file = dist / fs::path::fromUnixyPath(orphan);
    const std::uint64_t size = filesystem.file_size(file, ec);
    if (dryRun) {
      std::cout << "would remove " << cli::printable(orphan) << "\n";
    } else if (!filesystem.remove(file, ec)) {
      std::cerr << command.program << ": cannot remove " << cli::printable(orphan) << ": " << ec.message() << "\n";
      complete = false;
      continue;
    } else {
      notes(tree->arguments) << "removed " << cli::printable(orphan) << "\n";
    }
    ++removed;
    bytes += size == ~std::uint64_t{0} ? 0 : size;
  }
  notes(tree->arguments) << (dryRun ? "would remove " : "removed ") << removed << (removed == 1 ? " file" : " files")
                         << " (" << byteText(bytes) << ")\n";
  return complete ? cli::success : cli::failure;
}

}  // namespace publisher
