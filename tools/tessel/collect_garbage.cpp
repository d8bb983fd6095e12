// tessel gc: removes from a distribution tree the contents and release manifests that no
// product manifest of the tree lists (directly or through a listed release) and that none
// listed within the grace period either (ledger.h): an edge may still serve an older product
// manifest, and a release made may not be published yet. Also the temporaries of killed
// runs. A tree with problems is left alone: what a missing or broken manifest would list
// cannot be known.
#include <iostream>

#include "fs/posix_filesystem.h"
#include "ledger.h"
#include "printable.h"
#include "publisher.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel gc",
    "DIST [options]",
    "Removes the contents and release manifests that no product manifest in DIST lists, and none\n"
    "listed within the grace period.",
    {{"dry-run", "", "only list what would be removed"},
     {"grace", "TIME",
      "keep what a product manifest listed within TIME: a number and s, m, h or d, or 0 (default: 7d)"},
     quietOption},
    {"DIST"},
    "Every product manifest in DIST counts, of every channel and build. Edges and caches may serve\n"
    "a product manifest after it was replaced: give a grace period longer than any of them keeps\n"
    "one. A release made and not yet published is kept for the grace period too."};

constexpr std::chrono::seconds defaultGrace = std::chrono::days(7);

}  // namespace

int runGc(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const fs::path& dist = tree->dist;
  const bool dryRun = tree->arguments.has("dry-run");
  std::chrono::seconds grace = defaultGrace;
  if (tree->arguments.has("grace")) {
    const std::string text = tree->arguments.value("grace");
    const auto parsed = parseGracePeriod(text);
    if (!parsed) {
      return cli::usageError(
          command, "--grace must be a number and s, m, h or d, at most 3650d, or 0, not " + cli::quoted(text));
    }
    grace = *parsed;
  }

  if (!treeExists(command, dist, status)) return status;
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  std::string error;
  std::unique_ptr<TreeLock> lock;
  if (!dryRun && !(lock = TreeLock::acquire(filesystem, dist, nullptr, error))) {
    return cli::fail(command.program, cli::printable(error));
  }
  auto ledger = readLedger(filesystem, dist, error);
  if (!ledger) return cli::fail(command.program, cli::printable(error) + "; nothing was removed");
  const signing::UtcTime now = utcNow();
  if (!ledger->found) {
    std::cout << "no ledger of what was published: every release manifest of the tree counts as listed now\n";
  }
  const TreeIndex index = indexTree(filesystem, dist, ledger->listedAfter(now - grace));
  if (!index.problems.empty()) {
    for (const std::string& p : index.problems) std::cerr << command.program << ": " << p << "\n";
    return cli::fail(command.program, std::to_string(index.problems.size()) +
                                          (index.problems.size() == 1 ? " problem" : " problems") +
                                          "; nothing was removed (tessel verify tells more)");
  }
  // What was last listed before the grace period began is forgotten; what is still listed
  // is recorded again when a product manifest stops listing it.
  std::erase_if(ledger->listed, [&](const auto& entry) { return entry.second <= now - grace; });
  if (!dryRun && !writeLedger(filesystem, dist, *ledger, error)) {
    return cli::fail(command.program, cli::printable(error) + "; nothing was removed");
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
