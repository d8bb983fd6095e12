// tessel release: turns a folder into a release of the distribution tree. The folder is
// scanned and hashed whole first; anything a release cannot carry stops the run before the
// tree is touched. Then, under the tree's lock, every missing content is stored (largest
// first, LZMA encoders within one memory budget), the release is recorded in the ledger
// and its release manifest is written.
#include <algorithm>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "chunked_store.h"
#include "codec/sha1.h"
#include "content_store.h"
#include "folder_scan.h"
#include "fs/posix_filesystem.h"
#include "ledger.h"
#include "printable.h"
#include "progress.h"
#include "publisher.h"
#include "reflection/json.h"
#include "tessel/release.h"
#include "threadpool/executer.h"
#include "tree_lock.h"

namespace publisher {
namespace {

enum class ChunkMode { Beside, Instead, Never };

// What the encoders of one run may hold at once, and the dictionary of the largest contents
// (the one of xz's default level): with every core busy the process stays below 256 MiB.
constexpr std::uint64_t encoderBudget = 208ull << 20;
constexpr std::uint32_t largestDictionary = 8u << 20;

const cli::Command command{
    "tessel release",
    "DIR --out DIST --base-url URL [options]",
    "Makes a release of the folder DIR in the distribution tree DIST and prints the release\n"
    "manifest's URL, SHA-1 and size.",
    {{"out", "DIST", "the distribution tree to write (made when missing; not inside DIR)", 0, true},
     {"base-url", "URL", "where DIST is served (http or https)", 0, true},
     {"lzma", "MODE", "LZMA copies: auto (where smaller, the default), always or never"},
     {"chunks", "MODE", "chunked copies of contents from 256 KiB: beside the LZMA copies (the default), instead of them, or never"},
     {"quiet", "", "no progress and no summary", 'q'}},
    {"DIR"},
    "Every content is stored once, as DIST/blobs/<sha1>, with its LZMA copy <sha1>.lzma where\n"
    "that is smaller, and from 256 KiB on its chunked copy <sha1>.zchunks with the index\n"
    "<sha1>.zchunks.index, from which launchers fetch only the chunks they lack (builds that\n"
    "know nothing of them never ask for them). With --chunks instead, large contents get no\n"
    "LZMA copy: a republish then compresses only the chunks that changed. DIR is scanned and hashed whole before anything is written: an unreadable\n"
    "file, a link out of DIR, a pipe, socket or device, or a name that is not UTF-8 stops the\n"
    "run with every such entry listed, and DIST is left as it was."};

struct ReleaseJob {
  fs::path folder;
  fs::path dist;
  std::string baseUrl;
  LzmaMode lzma = LzmaMode::Auto;
  ChunkMode chunks = ChunkMode::Beside;
  bool quiet = false;

  // The LZMA copy a content gets: none for a large one whose chunked copy takes its place.
  LzmaMode lzmaFor(std::uint64_t size) const {
    return chunks == ChunkMode::Instead && chunkable(size) ? LzmaMode::Never : lzma;
  }
  bool chunked(std::uint64_t size) const { return chunks != ChunkMode::Never && chunkable(size); }
};

unsigned threadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

void report(const std::vector<std::string>& problems, const std::string& closing) {
  for (const std::string& p : problems) std::cerr << command.program << ": " << p << "\n";
  std::cerr << command.program << ": " << problems.size() << (problems.size() == 1 ? " problem" : " problems") << "; "
            << closing << "\n";
}

// Fills in every file's SHA-1; read failures become problems.
void hashAll(const fs::base_filesystem& filesystem, const ReleaseJob& job, FolderScan& scan, Progress& progress) {
  std::uint64_t bytes = 0;
  for (const ScannedFile& f : scan.files) bytes += f.size;
  progress.phase("hashing", scan.files.size(), bytes);
  std::vector<std::future<Digest>> digests;
  {
    threadpool::Executer pool("tessel_hash", static_cast<int>(threadCount()));
    for (const ScannedFile& f : scan.files) {
      const fs::path file = job.folder / f.relative;
      digests.push_back(pool.addTask(
          [&filesystem, file, &progress] {
            Digest d = hashFile(filesystem, file, [&progress](std::uint64_t n) { progress.addBytes(n); });
            progress.addItem();
            return d;
          },
          -static_cast<long long>(f.size)));
    }
  }
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    ScannedFile& f = scan.files[i];
    Digest d = digests[i].get();
    if (!d.error.empty()) {
      scan.problems.push_back(cli::printable(f.relative.toUnixyPath()) + " " + d.error);
    } else if (d.size != f.size) {
      scan.problems.push_back(cli::printable(f.relative.toUnixyPath()) + " changed while it was being read");
    } else {
      f.sha1 = std::move(d.sha1);
    }
  }
  progress.finish();
}

struct Outcome {
  std::map<std::string, Stored> stored;  // by content SHA-1
  std::size_t chunkedCopies = 0;
  std::size_t chunksCompressed = 0;
  std::vector<std::string> problems;
};

// The chunked copies, one content after another, largest first, each compressed on every
// core; chunks already in the tree are taken from there.
void storeChunkedCopies(const fs::base_filesystem& filesystem, const ReleaseJob& job,
                        const std::vector<const ScannedFile*>& order, Progress& progress, Outcome& outcome) {
  std::vector<const ScannedFile*> large;
  std::uint64_t bytes = 0;
  for (const ScannedFile* f : order) {
    if (!job.chunked(f->size)) continue;
    large.push_back(f);
    bytes += f->size;
  }
  if (large.empty()) return;
  const fs::path blobs = job.dist / std::string(blobsFolder);
  ChunkCache cache = ChunkCache::load(filesystem, blobs);
  progress.phase("chunking", large.size(), bytes);
  threadpool::Executer pool("tessel_chunks", static_cast<int>(threadCount()));
  for (const ScannedFile* f : large) {
    const ChunkedStored s = storeChunked(filesystem, job.folder / f->relative, {f->sha1, f->size}, blobs, cache, pool,
                                         [&progress](std::uint64_t n) { progress.addBytes(n); });
    progress.addItem();
    if (!s.error.empty()) {
      outcome.problems.push_back(cli::printable(f->relative.toUnixyPath()) + " " + s.error);
      continue;
    }
    outcome.chunkedCopies += s.wrote ? 1 : 0;
    outcome.chunksCompressed += s.compressed;
  }
  progress.finish();
}

Outcome storeAll(const fs::base_filesystem& filesystem, const ReleaseJob& job, const FolderScan& scan,
                 Progress& progress) {
  std::map<std::string, const ScannedFile*> contents;  // each content once, from its first file
  for (const ScannedFile& f : scan.files) contents.emplace(f.sha1, &f);
  std::vector<const ScannedFile*> order;
  for (const auto& [sha1, file] : contents) order.push_back(file);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size > b->size; });

  const fs::path blobs = job.dist / std::string(blobsFolder);
  std::uint64_t bytes = 0;
  for (const ScannedFile* f : order) bytes += bytesToStore(filesystem, blobs, {f->sha1, f->size}, job.lzmaFor(f->size));
  progress.phase("storing", order.size(), bytes);

  MemoryBudget budget(encoderBudget);
  std::vector<std::future<Stored>> results;
  {
    threadpool::Executer pool("tessel_store", static_cast<int>(threadCount()));
    for (const ScannedFile* f : order) {
      const fs::path source = job.folder / f->relative;
      results.push_back(pool.addTask(
          [&, source, f] {
            const StoreOptions options{job.lzmaFor(f->size), largestDictionary, &budget};
            Stored s = storeContent(filesystem, source, {f->sha1, f->size}, blobs, options,
                                    [&progress](std::uint64_t n) { progress.addBytes(n); });
            progress.addItem();
            return s;
          },
          -static_cast<long long>(f->size)));
    }
  }
  progress.finish();
  Outcome outcome;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Stored s = results[i].get();
    if (!s.error.empty()) outcome.problems.push_back(cli::printable(order[i]->relative.toUnixyPath()) + " " + s.error);
    outcome.stored.emplace(order[i]->sha1, std::move(s));
  }
  if (outcome.problems.empty()) storeChunkedCopies(filesystem, job, order, progress, outcome);
  return outcome;
}

tessel::ReleaseManifest manifestOf(const ReleaseJob& job, const FolderScan& scan, const Outcome& outcome) {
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
    const Stored& s = outcome.stored.at(f.sha1);
    if (!s.lzmaSha1.empty()) entry.downloads["lzma"] = {{}, s.lzmaSha1, s.lzmaSize, blob + ".lzma"};
  }
  return manifest;
}

void printSummary(const FolderScan& scan, const Outcome& outcome, std::chrono::steady_clock::duration took) {
  std::uint64_t bytes = 0;
  for (const ScannedFile& f : scan.files) bytes += f.size;
  std::size_t raw = 0;
  std::size_t packed = 0;
  for (const auto& [content, s] : outcome.stored) {
    raw += s.wroteRaw ? 1 : 0;
    packed += s.wroteLzma ? 1 : 0;
  }
  char summary[256];
  std::snprintf(summary, sizeof summary,
                "%zu files (%s), %zu contents: %zu stored, %zu LZMA copies made, %zu chunked copies made (%zu chunks "
                "compressed); %.1f s, peak memory %llu MiB",
                scan.files.size(), byteText(bytes).c_str(), outcome.stored.size(), raw, packed, outcome.chunkedCopies,
                outcome.chunksCompressed,
                std::chrono::duration<double>(took).count(),
                static_cast<unsigned long long>(peakResidentMemory() >> 20));
  std::cerr << command.program << ": " << summary << "\n";
}

int releaseFolder(const ReleaseJob& job) {
  const auto started = std::chrono::steady_clock::now();
  const fs::posix_filesystem filesystem;
  Progress progress(command.program, job.quiet);
  FolderScan scan = scanFolder(filesystem, job.folder);
  if (scan.problems.empty()) hashAll(filesystem, job, scan, progress);
  if (!scan.problems.empty()) {
    report(scan.problems, "nothing was written");
    return cli::failure;
  }

  std::string error;
  const auto lock = TreeLock::acquire(filesystem, job.dist, [&] {
    if (!job.quiet) std::cerr << command.program << ": waiting for another tessel working on this tree\n";
  }, error);
  if (!lock || !makeFolders(filesystem, job.dist, fs::path::fromUnixyPath(std::string(blobsFolder)), error) ||
      !makeFolders(filesystem, job.dist, fs::path::fromUnixyPath(std::string(manifestsFolder)), error)) {
    return cli::fail(command.program, cli::printable(error));
  }
  const Outcome outcome = storeAll(filesystem, job, scan, progress);
  if (!outcome.problems.empty()) {
    report(outcome.problems, "no release manifest was written");
    return cli::failure;
  }

  const std::string text = reflection::json::toStyledText(reflection::json::serialize(manifestOf(job, scan, outcome)));
  if (!tessel::release::fromTesselManifestContents(text).valid) {
    return cli::fail(command.program, "the release manifest would not be accepted by the launcher; nothing was written");
  }
  const std::string digest = sha1(text);
  const std::string treeFile = std::string(manifestsFolder) + "/" + digest + ".json";
  // Recorded first: until it is published, gc keeps it for its grace period.
  auto ledger = readLedger(filesystem, job.dist, error);
  if (ledger) ledger->list(treeFile, utcNow());
  if (!ledger || !writeLedger(filesystem, job.dist, *ledger, error) ||
      !writeAtomically(filesystem, job.dist / fs::path::fromUnixyPath(treeFile), text, error)) {
    return cli::fail(command.program, cli::printable(error) + "; no release manifest was written");
  }
  std::cout << job.baseUrl << "/" << manifestsFolder << "/" << digest << ".json " << digest << " " << text.size() << "\n";

  if (!job.quiet) printSummary(scan, outcome, std::chrono::steady_clock::now() - started);
  return cli::success;
}

}  // namespace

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
  const fs::path folder = filesystem.canonical(fs::path::fromUnixyPath(operand), ec);
  if (ec || filesystem.status(folder, ec).type != fs::file_type::directory) {
    return cli::usageError(command, cli::quoted(operand) + " is not a folder");
  }
  const auto dist = treeFolder(command, args.value("out"), status);
  if (!dist) return status;
  const fs::path distResolved = filesystem.weakly_canonical(*dist, ec);
  if (!ec && filesystem.is_in_subtree(folder, distResolved, ec)) {
    return cli::usageError(command, "--out must lie outside the folder being released, not in " + cli::quoted(operand));
  }
  logToStandardError(command.program);
  const LzmaMode mode = *lzma == "always" ? LzmaMode::Always : *lzma == "never" ? LzmaMode::Never : LzmaMode::Auto;
  const ChunkMode chunkMode = *chunks == "instead" ? ChunkMode::Instead
                              : *chunks == "never" ? ChunkMode::Never
                                                   : ChunkMode::Beside;
  return releaseFolder({folder, *dist, base->origin + base->path, mode, chunkMode, args.has("quiet")});
}

}  // namespace publisher
