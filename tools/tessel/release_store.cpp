/*
 * Spreads hashing and storing over thread pools and gathers the results on the calling thread in a
 * fixed order. hashFiles must run first: it fills in the SHA-1 by which storeContents folds equal
 * files into one content. storeContents then queues one task per content and, when no problem was
 * reported, goes on to the chunked copies. Tasks change neither the scan nor the outcome; they
 * hand their results back through futures.
 */
#include "release_store.h"

#include <algorithm>
#include <future>

#include "printable.h"
#include "threadpool/executer.h"

namespace publisher {
namespace {

// The dictionary of the largest contents: the one of xz's default level.
constexpr std::uint32_t largestDictionary = 8u << 20;

unsigned threadCount() { return std::max(1u, threadpool::Pool::shared().threads()); }

// One content's part of the storing phase: its size, spread over the bytes that storing it
// reads (a raw copy, an LZMA copy, the check of a copy already there), so that the phase's
// total is the contents' size.
class ContentShare {
 public:
  ContentShare(Progress& progress, std::uint64_t size, std::uint64_t reads)
      : progress_(progress), size_(size), reads_(reads) {}
  // Credits whatever the reads did not cover, so a content adds exactly its size even when storing
  // fails early or reads nothing, and counts the item once.
  ~ContentShare() {
    credit(size_);
    progress_.addItem();
  }
  // A copy would credit the size and count the item a second time when destroyed.
  ContentShare(const ContentShare&) = delete;
  ContentShare& operator=(const ContentShare&) = delete;

  void read(std::uint64_t n) {
    read_ += n;
    if (reads_ > 0) {
      // With size 100 and 300 bytes to read, 150 bytes read credit 50. The cap at reads_ keeps a
      // longer read from crediting more than the size, and doubles avoid overflow in the product
      // of two 64-bit numbers.
      credit(static_cast<std::uint64_t>(static_cast<double>(size_) * static_cast<double>(std::min(read_, reads_)) /
                                        static_cast<double>(reads_)));
    }
  }

 private:
  // Takes a running total, not an increment: after 50, a call with 70 adds 20, and a call with 70
  // again adds nothing.
  void credit(std::uint64_t upTo) {
    if (upTo <= credited_) return;
    progress_.addBytes(upTo - credited_);
    credited_ = upTo;
  }

  Progress& progress_;
  const std::uint64_t size_;
  const std::uint64_t reads_;
  std::uint64_t read_ = 0;
  std::uint64_t credited_ = 0;
};

std::string problemOf(const ScannedFile& f, const std::string& error) {
  return cli::printable(f.relative.toUnixyPath()) + " " + error;
}

// The chunked copies, one content after another, largest first, each compressed on every
// core; chunks already in the tree are taken from there.
void storeChunkedCopies(const fs::base_filesystem& filesystem, const StorePlan& plan, const FolderScan& scan,
                        const std::vector<const ScannedFile*>& order, Progress& progress, StoreOutcome& outcome) {
  std::vector<const ScannedFile*> large;
  std::uint64_t bytes = 0;
  for (const ScannedFile* f : order) {
    if (!plan.chunked(f->size)) continue;
    large.push_back(f);
    bytes += f->size;
  }
  // Returns before the chunk cache is loaded and before a phase without items is announced.
  if (large.empty()) return;
  const fs::path blobs = plan.dist / std::string(blobsFolder);
  ChunkCache cache = ChunkCache::load(filesystem, blobs);
  progress.phase("chunking", "contents", large.size(), bytes);
  threadpool::Executer pool("tessel_chunks", static_cast<int>(threadCount()));
  for (const ScannedFile* f : large) {
    const ChunkedStored s = storeChunked(filesystem, scan.sourceOf(*f), {f->sha1, f->size}, blobs, cache, pool,
                                         [&progress](std::uint64_t n) { progress.addBytes(n); });
    progress.addItem();
    if (!s.error.empty()) {
      outcome.problems.push_back(problemOf(*f, s.error));
      // One content's failure is recorded and the others still get their chunked copies.
      continue;
    }
    outcome.chunkedCopies += s.wrote ? 1 : 0;
    outcome.chunksCompressed += s.compressed;
  }
  progress.finish();
}

}  // namespace

void hashFiles(const fs::base_filesystem& filesystem, FolderScan& scan, Progress& progress) {
  std::uint64_t bytes = 0;
  for (const ScannedFile& f : scan.files) bytes += f.size;
  progress.phase("hashing", "files", scan.files.size(), bytes);
  std::vector<std::future<Digest>> digests;
  {
    threadpool::Executer pool("tessel_hash", static_cast<int>(threadCount()));
    for (const ScannedFile& f : scan.files) {
      digests.push_back(pool.addTask(
          [&filesystem, &scan, &f, &progress] {
            Digest d = hashFile(filesystem, scan.sourceOf(f), [&progress](std::uint64_t n) { progress.addBytes(n); });
            progress.addItem();
            return d;
          },
          -static_cast<long long>(f.size)));
    }
  }
  // Walking by index pairs each digest with its file and lists problems in scan order, whichever
  // task ended first. A file with a problem gets no SHA-1 here.
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    ScannedFile& f = scan.files[i];
    Digest d = digests[i].get();
    if (!d.error.empty()) {
      scan.problems.push_back(problemOf(f, d.error));
    } else if (d.size != f.size) {
      scan.problems.push_back(problemOf(f, "changed while it was being read"));
    } else {
      f.sha1 = std::move(d.sha1);
    }
  }
  progress.finish();
}

StoreOutcome storeContents(const fs::base_filesystem& filesystem, const StorePlan& plan, const FolderScan& scan,
                           Progress& progress, threadpool::ByteBudget& budget) {
  std::map<std::string, const ScannedFile*> contents;  // each content once, from its first file
  for (const ScannedFile& f : scan.files) contents.emplace(f.sha1, &f);
  std::vector<const ScannedFile*> order;
  for (const auto& [sha1, file] : contents) order.push_back(file);
  // The map yields contents by SHA-1 and the sort is stable, so equal sizes stay in SHA-1 order
  // and the same contents always give the same order.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->size > b->size; });

  StoreOutcome outcome;
  const fs::path blobs = plan.dist / std::string(blobsFolder);
  for (const ScannedFile* f : order) outcome.contentBytes += f->size;
  progress.phase("storing", "contents", order.size(), outcome.contentBytes);

  std::vector<std::future<Stored>> results;
  {
    threadpool::Executer pool("tessel_store", static_cast<int>(threadCount()));
    for (const ScannedFile* f : order) {
      results.push_back(pool.addTask(
          [&, f] {
            const Content content{f->sha1, f->size};
            const LzmaMode lzma = plan.lzmaFor(f->size);
            ContentShare share(progress, f->size, bytesToStore(filesystem, blobs, content, lzma));
            const StoreOptions options{lzma, largestDictionary, &budget};
            return storeContent(filesystem, scan.sourceOf(*f), content, blobs, options,
                                [&share](std::uint64_t n) { share.read(n); });
          },
          -static_cast<long long>(f->size)));
    }
  }
  progress.finish();
  for (std::size_t i = 0; i < order.size(); ++i) {
    Stored s = results[i].get();
    if (!s.error.empty()) outcome.problems.push_back(problemOf(*order[i], s.error));
    // Failed contents are entered too, with their error, so presence in the map does not mean the
    // content was stored.
    outcome.stored.emplace(order[i]->sha1, std::move(s));
  }
  if (outcome.problems.empty()) storeChunkedCopies(filesystem, plan, scan, order, progress, outcome);
  return outcome;
}

}  // namespace publisher
