// tessel release: turns a folder into a release of the distribution tree. The folder is
// scanned and hashed whole first; anything a release cannot carry stops the run before the
// tree is touched, every such entry listed. Then, under the tree's lock, every missing
// content is stored (release_store.h) with, beside it, the patches from the component's
// earlier releases (patch_store.h), the release is recorded in the ledger and its release
// manifest is written, then the manifest's patches and the release's hints.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "codec/sha1.h"
#include "earlier_releases.h"
#include "folder_scan.h"
#include "fs/posix_filesystem.h"
#include "json_reports.h"
#include "ledger.h"
#include "patch_store.h"
#include "printable.h"
#include "progress.h"
#include "publisher.h"
#include "reflection/json.h"
#include "release_store.h"
#include "tessel/release.h"
#include "threadpool/pool.h"
#include "tree_lock.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel release",
    "DIR --out DIST --base-url URL [options]",
    "Makes a release of the folder DIR in the distribution tree DIST and prints the release\n"
    "manifest's URL, SHA-1 and size.",
    {{"out", "DIST", "the distribution tree to write (made when missing; not inside DIR)", 0, true},
     {"base-url", "URL", "where DIST is served (http or https)", 0, true},
     {"lzma", "MODE", "LZMA copies: auto (where smaller, the default), always or never"},
     {"chunks", "MODE",
      "chunked copies of contents from 256 KiB: beside the LZMA copies (the default), instead of them, or never"},
     {"follow-links", "", "publish a link that leads out of DIR as the file or folder it leads to"},
     {"component", "NAME", "the component the release is for: patches are made from its earlier releases in DIST"},
     {"patches", "N", "how many of those earlier releases (the newest) patches are made from (default: 3; 0: none)"},
     productUrlOption,
     quietOption,
     jsonOption},
    {"DIR"},
    "Every content is stored once, as DIST/blobs/<sha1>, with its LZMA copy <sha1>.lzma where\n"
    "that is smaller, and from 256 KiB on its chunked copy <sha1>.zchunks with the index\n"
    "<sha1>.zchunks.index, from which launchers fetch only the chunks they lack (builds that\n"
    "know nothing of them never ask for them). With --chunks instead, large contents get no\n"
    "LZMA copy: a republish then compresses only the chunks that changed.\n\n"
    "DIR is scanned and hashed whole before anything is written: a file that cannot be read, a\n"
    "link out of DIR (with --follow-links, one that leads to nothing), a loop of links, a pipe,\n"
    "socket or device, or a name that is not UTF-8 stops the run with every such entry listed,\n"
    "and DIST is left as it was. Links that stay inside DIR are published as links.\n\n"
    "With --component, each file that changed at its path since one of the component's earlier\n"
    "releases (listed by any channel of the product manifest) gets a patch from that version,\n"
    "<sha1>.from-<earlier sha1>.zpatch, where it is smaller than every other copy; the release\n"
    "manifest gets patches from the earlier manifests and a zstd copy, and its <sha1>.json.hints\n"
    "lists them all. Builds that know nothing of them never ask for them.\n\n"
    "--json prints one object instead of the line: \"manifest\" (\"url\", \"sha1\", \"size\"; absent\n"
    "when none was written), \"files\", \"folders\", \"links\", \"followedLinks\", \"bytes\" (of the\n"
    "files), \"contents\", \"contentBytes\", \"stored\", \"lzmaCopies\", \"chunkedCopies\" (what this\n"
    "run wrote) and \"problems\" (texts)."};

// What runRelease settled from the command line. plan.dist is the tree that is written to, and
// baseUrl is the address it is served at, without a trailing slash.
struct ReleaseJob {
  fs::path folder;
  std::string baseUrl;
  StorePlan plan;
  bool followLinks = false;
  bool quiet = false;
  bool json = false;
  std::string component;  // empty: no patches
  std::size_t patchReleases = defaultPatchReleases;
  fs::path product;  // the product manifest's place in the tree
};

// Runs after storeContents, because the LZMA entries need the SHA-1 and size of the copies. Files
// are keyed by path and blobs by SHA-1, so two files with the same content get two entries with
// the same URL. Chunked copies are not named here.
tessel::ReleaseManifest manifestOf(const ReleaseJob& job, const FolderScan& scan, const StoreOutcome& outcome) {
  tessel::ReleaseManifest manifest;
  for (const fs::path& folder : scan.folders) manifest.files[folder.toUnixyPath()].type = tessel::SourceType::Directory;
  for (const auto& [link, target] : scan.links) {
    tessel::SourceEntry& entry = manifest.files[link.toUnixyPath()];
    entry.type = tessel::SourceType::Link;
    entry.target = target.toUnixyPath();
  }
  for (const ScannedFile& f : scan.files) {
    tessel::SourceEntry& entry = manifest.files[f.relative.toUnixyPath()];
    entry.type = tessel::SourceType::File;
    entry.executable = f.executable;
    const std::string blob = job.baseUrl + "/" + std::string(blobsFolder) + "/" + f.sha1;
    entry.downloads["raw"] = {{}, f.sha1, f.size, blob};
    // at throws when a content has no entry in the outcome, so releaseFolder calls this only after
    // it has found the outcome free of problems.
    const Stored& s = outcome.stored.at(f.sha1);
    if (!s.lzmaSha1.empty()) entry.downloads["lzma"] = {{}, s.lzmaSha1, s.lzmaSize, blob + ".lzma"};
  }
  return manifest;
}

// What the run found and did, for the summary line and the JSON object alike.
ReleaseReport reportOf(const FolderScan& scan, const StoreOutcome& outcome) {
  // Also used with an empty outcome when the scan or the hashing fails, and no contents are
  // counted then. bytes adds up every file while contents counts distinct SHA-1s: two equal files
  // of 5 bytes come to 10 bytes and 1 content.
  ReleaseReport report;
  report.files = scan.files.size();
  report.folders = scan.folders.size();
  report.links = scan.links.size();
  report.followedLinks = scan.followed;
  for (const ScannedFile& f : scan.files) report.bytes += f.size;
  report.contents = outcome.stored.size();
  report.contentBytes = outcome.contentBytes;
  for (const auto& [content, s] : outcome.stored) {
    report.stored += s.wroteRaw ? 1 : 0;
    report.lzmaCopies += s.wroteLzma ? 1 : 0;
  }
  report.chunkedCopies = outcome.chunkedCopies;
  report.problems = scan.problems;
  report.problems.insert(report.problems.end(), outcome.problems.begin(), outcome.problems.end());
  return report;
}

void printSummary(const ReleaseReport& r, std::size_t chunksCompressed, const PatchMaker::Kept& patched,
                  std::chrono::steady_clock::duration took) {
  // snprintf cuts the text to the buffer rather than running over it. The strings from byteText
  // and the link note are temporaries that live until the call ends, which is why they are built
  // inside it.
  char summary[400];
  std::snprintf(
      summary, sizeof summary,
      "%llu files (%s), %llu contents (%s): %llu stored, %llu LZMA copies made, %llu chunked copies made (%zu "
      "chunks compressed), %zu patches offered (%s; %zu made)%s; %.1f s, peak memory %llu MiB",
      r.files, byteText(r.bytes).c_str(), r.contents, byteText(r.contentBytes).c_str(), r.stored, r.lzmaCopies,
      r.chunkedCopies, chunksCompressed, patched.offers.size(), byteText(patched.bytes).c_str(), patched.made,
      r.followedLinks == 0
          ? ""
          : (", " + std::to_string(r.followedLinks) + (r.followedLinks == 1 ? " link" : " links") + " followed")
                .c_str(),
      std::chrono::duration<double>(took).count(), static_cast<unsigned long long>(peakResidentMemory() >> 20));
  std::cerr << command.program << ": " << summary << "\n";
}

// Ends a run that wrote no release manifest: every problem on standard error, and the
// object with --json.
int refuse(const ReleaseJob& job, const ReleaseReport& report, const std::string& closing) {
  // The problems and their count go to standard error, so that with --json the object stands alone
  // on standard output.
  for (const std::string& p : report.problems) std::cerr << command.program << ": " << p << "\n";
  const std::size_t n = report.problems.size();
  std::cerr << command.program << ": " << n << (n == 1 ? " problem; " : " problems; ") << closing << "\n";
  if (job.json) printJson(report);
  return cli::failure;
}

// Goes from scan to hashes, lock, contents with their patches, release manifest, and last the
// patched forms of that manifest. A step that fails ends the run through refuse. The order
// matters: the release manifest names blobs, so these must be stored before it is written.
int releaseFolder(const ReleaseJob& job) {
  const auto started = std::chrono::steady_clock::now();
  const fs::posix_filesystem filesystem;
  Progress progress(command.program, job.quiet);
  FolderScan scan = scanFolder(filesystem, job.folder, job.followLinks);
  // hashFiles can add problems of its own, so the list is tested again after it; a folder that
  // already failed the scan is not hashed at all.
  if (scan.problems.empty()) hashFiles(filesystem, scan, progress);
  if (!scan.problems.empty()) return refuse(job, reportOf(scan, {}), "nothing was written");

  std::string error;
  const fs::path& dist = job.plan.dist;
  // Taken after the hashing, so that a large folder does not keep other commands off the tree, and
  // held until the function returns. The callback tells the user why nothing moves while another
  // run has the lock.
  const auto lock = TreeLock::acquire(
      filesystem, dist,
      [&] {
        if (!job.quiet) std::cerr << command.program << ": waiting for another tessel working on this tree\n";
      },
      error);
  if (!lock || !makeFolders(filesystem, dist, fs::path::fromUnixyPath(std::string(blobsFolder)), error) ||
      !makeFolders(filesystem, dist, fs::path::fromUnixyPath(std::string(manifestsFolder)), error)) {
    ReleaseReport report;
    report.problems.push_back(cli::printable(error));
    return refuse(job, report, "nothing was written");
  }
  // Shared by the patcher and storeContents, so that both draw on one limit. It is declared before
  // the patcher, which uses it, and is therefore destroyed after it.
  threadpool::ByteBudget budget(encoderBudget);
  const fs::path blobs = dist / std::string(blobsFolder);
  // Without a component the list is empty, so there is nothing to make patches from.
  const std::vector<EarlierRelease> earlier =
      job.component.empty() ? std::vector<EarlierRelease>()
                            : earlierReleases(filesystem, dist, job.product, job.component, job.patchReleases);
  // Patches are made beside the stores, within the same budget: the largest content's patch
  // and its LZMA copy take about as long.
  PatchMaker patcher(filesystem, blobs, patchCandidates(filesystem, blobs, scan, earlier), budget,
                     threadpool::Pool::shared().threads());
  // The patcher is built before this call so that its work can run while contents are stored.
  // finish has to come after it, since its callback looks up the sizes of the LZMA copies in the
  // completed outcome.
  StoreOutcome outcome = storeContents(filesystem, job.plan, scan, progress, budget);
  const PatchMaker::Kept patched = patcher.finish([&outcome](const std::string& sha1) {
    const auto s = outcome.stored.find(sha1);
    return s == outcome.stored.end() ? 0 : s->second.lzmaSize;
  });
  // Joined before reportOf, so that a problem with a patch also appears in the report and keeps
  // the release manifest from being written.
  outcome.problems.insert(outcome.problems.end(), patched.problems.begin(), patched.problems.end());
  ReleaseReport report = reportOf(scan, outcome);
  if (!outcome.problems.empty()) return refuse(job, report, "no release manifest was written");

  // From here on the text is fixed: this same string is checked, hashed, measured and written, so
  // the SHA-1 and size printed at the end describe the file itself.
  const std::string text = reflection::json::toStyledText(reflection::json::serialize(manifestOf(job, scan, outcome)));
  if (!tessel::release::fromTesselManifestContents(text).valid) {
    report.problems.push_back("the release manifest would not be accepted by the launcher");
    return refuse(job, report, "nothing was written");
  }
  // The file is named after its own digest, so making the same release again leads to the same
  // path.
  const std::string digest = sha1(text);
  const std::string treeFile = std::string(manifestsFolder) + "/" + digest + ".json";
  // Recorded first: until it is published, gc keeps it for its grace period.
  auto ledger = readLedger(filesystem, dist, error);
  if (ledger) ledger->list(treeFile, utcNow());
  // The chain stops at the first failure, so no release manifest is written unless the ledger was
  // both read and saved.
  if (!ledger || !writeLedger(filesystem, dist, *ledger, error) ||
      !writeAtomically(filesystem, dist / fs::path::fromUnixyPath(treeFile), text, error)) {
    report.problems.push_back(cli::printable(error));
    return refuse(job, report, "no release manifest was written");
  }
  // Comes after the manifest itself, which therefore stays in the tree if this step fails. Without
  // a component there are no earlier releases to patch from, and the step is skipped.
  if (!job.component.empty() && !storeManifestForms(filesystem, dist, treeFile, text, earlier, patched.offers, error)) {
    report.problems.push_back(cli::printable(error) + " (the release manifest is written; its hints are not)");
    return refuse(job, report, "the release offers no patches");
  }
  const std::string url = job.baseUrl + "/" + treeFile;
  report.manifest = tessel::Downloadable{{}, digest, text.size(), url};
  if (job.json) {
    printJson(report);
  } else {
    std::cout << url << " " << digest << " " << text.size() << "\n";
  }
  if (!job.quiet) printSummary(report, outcome.chunksCompressed, patched, std::chrono::steady_clock::now() - started);
  return cli::success;
}

}  // namespace

// Parses for itself rather than through startTreeCommand, which takes the first operand for the
// tree: here the operand is the folder to release and the tree comes from --out. Each check
// returns at its first failure, before releaseFolder touches the tree.
int runRelease(int argc, char** argv) {
  cli::Parsed parsed = cli::parse(command, argc, argv);
  if (!parsed.arguments) return parsed.status;
  const cli::Arguments& args = *parsed.arguments;
  int status = cli::success;
  const auto base = urlOption(command, args, "base-url", status);
  if (!base) return status;
  const auto lzma = cli::oneOf(command, args, "lzma", {"auto", "always", "never"}, "auto", status);
  if (!lzma) return status;
  const auto chunks = cli::oneOf(command, args, "chunks", {"beside", "instead", "never"}, "beside", status);
  if (!chunks) return status;

  const fs::posix_filesystem filesystem;
  const std::string& operand = args.operands()[0];
  std::error_code ec;
  // Links are resolved here so that the subtree test below compares real locations.
  const fs::path folder = filesystem.canonical(fs::path::fromUnixyPath(operand), ec);
  if (ec || filesystem.status(folder, ec).type != fs::file_type::directory) {
    return cli::usageError(command, cli::quoted(operand) + " is not a folder");
  }
  const auto dist = treeFolder(command, args.value("out"), status);
  if (!dist) return status;
  // weakly_canonical accepts a path whose last parts do not exist yet, as --out may name a tree
  // still to be made. A tree inside DIR would be scanned as part of the next release.
  const fs::path distResolved = filesystem.weakly_canonical(*dist, ec);
  if (!ec && filesystem.is_in_subtree(folder, distResolved, ec)) {
    return cli::usageError(command, "--out must lie outside the folder being released, not in " + cli::quoted(operand));
  }
  const auto product = productTarget(command, args, status);
  if (!product) return status;
  std::string component;
  // The same rule as for --component in the publish command, so that a name accepted there is
  // accepted here.
  if (args.has("component")) {
    component = args.value("component");
    if (component.empty() || cli::printable(component) != component) {
      return cli::usageError(command,
                             "--component must be a name without control characters, not " + cli::quoted(component));
    }
  }
  const auto patchReleases = cli::numberIn(command, args, "patches", 0, 100, defaultPatchReleases, status);
  if (!patchReleases) return status;
  // startTreeCommand does this for the commands that use it; here it is called directly, before
  // releaseFolder reads any manifest.
  logToStandardError(command.program);
  ReleaseJob job;
  job.folder = folder;
  // The path has no trailing slash, so appending a slash and a tree path gives exactly one slash
  // between them.
  job.baseUrl = base->origin + base->path;
  job.plan.dist = *dist;
  // oneOf has already refused other values, so the last branch here stands for auto, and the last
  // one of chunks for beside.
  job.plan.lzma = *lzma == "always" ? LzmaMode::Always : *lzma == "never" ? LzmaMode::Never : LzmaMode::Auto;
  job.plan.chunks = *chunks == "instead" ? ChunkMode::Instead
                    : *chunks == "never" ? ChunkMode::Never
                                         : ChunkMode::Beside;
  job.followLinks = args.has("follow-links");
  job.quiet = args.has(quietOption.name);
  job.json = args.has(jsonOption.name);
  job.component = component;
  job.patchReleases = static_cast<std::size_t>(*patchReleases);
  job.product = product->relative;
  return releaseFolder(job);
}

}  // namespace publisher
