// tessel prune: drops older releases of each component from the product manifests of a
// product URL (its own and its channels'), keeping what clients are offered
// (prune_releases.h). Contents stay until 'tessel gc' removes what no release listed within
// its grace period uses.
#include "prune_releases.h"

#include <algorithm>
#include <iostream>

#include "fs/posix_filesystem.h"
#include "ledger.h"
#include "manifest_signing.h"
#include "printable.h"
#include "publisher.h"
#include "reflection/json.h"
#include "tree_index.h"
#include "tree_lock.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel prune",
    "DIST --keep N [options]",
    "Drops all but the newest N releases of each component from the product manifest and from\n"
    "its channels.",
    {{"keep", "N", "how many releases of each component stay (at least 1)", 0, true},
     {"dry-run", "", "only say what would be dropped"},
     productUrlOption,
     signKeyOption,
     expiresInOption,
     quietOption},
    {"DIST"},
    "A newer release than those N stays while it is the newest offered to everybody: it is what\n"
    "clients outside a partial rollout get. Contents and release manifests stay in the tree;\n"
    "'tessel gc DIST' removes those that no listed release uses."};

}  // namespace

// Walks from the front, the newest, to the first release offered to everybody. With progresses 30,
// 50, 100, 100 that is index 2, so a keep of 1 gives 3 and a keep of 4 gives 4. With 30, 50 alone
// no release passes the test and the whole list stays.
std::size_t releasesToKeep(const std::vector<tessel::Release>& releases, std::size_t keep) {
  for (std::size_t i = 0; i < releases.size(); ++i) {
    // The selection's own test: a negative progress reads as complete too.
    if (static_cast<unsigned int>(releases[i].availability.progress) > 99) {
      // The min matters when keep exceeds the list: a keep of 5 on 3 releases gives 3, so a caller
      // can use the result as an index limit, or to resize, without growing the list.
      return std::min(releases.size(), std::max(keep, i + 1));
    }
  }
  return releases.size();
}

// Works in two halves: the manifests are read, trimmed and, with a key, signed in memory, and only
// then are the ledger and the manifests written. A dry run walks the first half and stops before
// the second.
int runPrune(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const auto keep = cli::numberIn(command, tree->arguments, "keep", 1, 1000000, 1, status);
  if (!keep) return status;
  const fs::path& dist = tree->dist;
  const ProductTarget& product = tree->product;
  const bool dryRun = tree->arguments.has("dry-run");
  const auto choice = signingChoice(command, tree->arguments, dist, status);
  if (!choice) return status;

  const fs::posix_filesystem filesystem;
  std::string error;
  std::unique_ptr<TreeLock> lock;
  // A dry run writes nothing and so takes no lock. Otherwise the lock is held until the function
  // returns, so that what was read is still current when it is written back.
  if (!dryRun && !(lock = TreeLock::acquire(filesystem, dist, nullptr, error))) {
    return cli::fail(command.program, cli::printable(error));
  }
  auto ledger = readLedger(filesystem, dist, error);
  if (!ledger) return cli::fail(command.program, cli::printable(error) + "; nothing was pruned");
  const std::vector<fs::path> products = familyFiles(filesystem, dist, product.relative, *ledger);
  if (products.empty())
    return cli::fail(command.program, "no product manifest at " + cli::printable(product.url) + " in this tree");

  // Every manifest is read and edited before any is written: all or nothing.
  std::vector<std::pair<fs::path, std::string>> edits;
  for (const fs::path& relative : products) {
    const auto text = readBounded(filesystem, dist / relative, manifestLimit, error);
    auto manifest = text ? tessel::readProductManifest(*text) : std::nullopt;
    if (!manifest) {
      return cli::fail(
          command.program,
          (text ? cli::printable(relative.toUnixyPath()) + " is not a valid product manifest" : cli::printable(error)) +
              "; nothing was pruned");
    }
    bool changed = false;
    // Called before the loop trims the manifest, so that the entries about to be dropped are still
    // in it.
    ledger->list(*manifest, utcNow());  // edges may serve the dropped releases for a while
    for (auto& [component, releases] : *manifest) {
      const std::size_t kept = releasesToKeep(releases, static_cast<std::size_t>(*keep));
      // A count above keep has two causes, told apart by the last kept release: either it is the
      // complete one where releasesToKeep stopped, or no release is complete and the whole list
      // stays.
      if (kept > *keep) {
        const std::string where = cli::printable(relative.toUnixyPath()) + ": " + cli::printable(component) + ": ";
        notes(tree->arguments) << where << "keeps " << kept << " releases: "
                               << (static_cast<unsigned int>(releases[kept - 1].availability.progress) > 99
                                       ? cli::printable(releases[kept - 1].version.name) +
                                             " is the newest offered to everybody"
                                       : std::string("none is offered to everybody"))
                               << "\n";
      }
      if (kept >= releases.size()) continue;
      std::string dropped;
      for (std::size_t i = kept; i < releases.size(); ++i) dropped += " " + cli::printable(releases[i].version.name);
      std::ostream& out = dryRun ? std::cout : notes(tree->arguments);  // a dry run's drops are its result
      out << cli::printable(relative.toUnixyPath()) << ": " << cli::printable(component)
          << (dryRun ? ": would drop" : ": dropped") << dropped << "\n";
      // Cuts from the back of the list, so the newest stay.
      releases.resize(kept);
      changed = true;
    }
    // Unchanged manifests are left out, and so are neither signed again nor rewritten.
    if (changed) edits.emplace_back(relative, reflection::json::toStyledText(reflection::json::serialize(*manifest)));
  }
  // Runs parallel to edits: entry i belongs to edit i, and an empty one means that the manifest is
  // written without a signature.
  std::vector<std::optional<PreparedSignature>> signatures;
  for (const auto& [relative, text] : edits) {
    if (!choice->key) {
      if (const std::string refusal = signedWithoutKey(filesystem, dist, relative); !refusal.empty()) {
        return cli::fail(command.program, refusal + "; nothing was pruned");
      }
      signatures.emplace_back();
    } else if (!signatures.emplace_back(prepareSignature(filesystem, dist, relative, text, *choice, error))) {
      return cli::fail(command.program, cli::printable(error) + "; nothing was pruned");
    }
  }
  // Placed after the signature checks, so that a dry run also reports a missing key or a signature
  // that cannot be made.
  if (dryRun) return cli::success;
  // The ledger goes first: should a manifest write then fail, the dropped releases are already
  // recorded.
  if (!edits.empty() && !writeLedger(filesystem, dist, *ledger, error))
    return cli::fail(command.program, cli::printable(error));
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& [relative, text] = edits[i];
    if (!(signatures[i] ? writeSigned(filesystem, *signatures[i], dist / relative, &text, error)
                        : writeAtomically(filesystem, dist / relative, text, error))) {
      return cli::fail(command.program, cli::printable(error));
    }
  }
  if (edits.empty()) notes(tree->arguments) << "nothing to drop\n";
  return cli::success;
}

}  // namespace publisher
