/*
 * Cuts a file into chunks with one pool job per range and hands the joined list to a callback.
 * cutOnPool() picks the ranges, and a shared Cut holds the parameters, a result slot for each
 * range and a countdown. A job writes to its own slot only, and the one that brings the countdown
 * to zero joins the slots and calls done.
 */
#include "engine/installed_chunks.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace engine {

namespace {

// A range this large costs far more to cut than to start a job for and join.
constexpr std::uint64_t smallestRange = 8u << 20;

struct Cut {
  Cut(const brelin::filesystem::base_filesystem& f, brelin::filesystem::path p, const chunks::ChunkingParameters& c,
      std::uint64_t l, InstalledChunks d)
      : fs(f), file(std::move(p)), parameters(c), limit(l), done(std::move(d)) {}

  const brelin::filesystem::base_filesystem& fs;
  brelin::filesystem::path file;
  chunks::ChunkingParameters parameters;
  std::uint64_t limit;
  InstalledChunks done;
  std::vector<std::vector<chunks::LocalChunk>> ranges;
  std::atomic<std::size_t> left{0};
  std::atomic<bool> failed{false};

  void joinAndEnd() {
    std::vector<chunks::LocalChunk> whole;
    std::error_code ec;
    // The last range reads to the file's end, which may have moved since the size was checked, so
    // the limit is tested again on the end of the last chunk.
    if (failed || !chunks::joinRanges(fs, file, parameters, ranges, whole, ec) ||
        (!whole.empty() && whole.back().offset + whole.back().length > limit)) {
      done(std::nullopt);
      return;
    }
    done(std::move(whole));
  }
};

}  // namespace

void cutOnPool(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path file,
               const chunks::ChunkingParameters& parameters, std::uint64_t limit, threadpool::Pool& pool,
               InstalledChunks done) {
  std::error_code ec;
  const std::uint64_t size = fs.file_size(file, ec);
  if (ec || size > limit) {
    // Posted rather than called, so that done runs as a pool job on this path too.
    pool.postBulk([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  // One range for each full 8 MiB, within 1 and the number of threads: 100 MiB on 8 threads gives
  // 12, lowered to 8, and 5 MiB gives 0, raised to 1.
  const std::uint64_t count = std::clamp<std::uint64_t>(size / smallestRange, 1, std::max(1u, pool.threads()));
  auto cut = std::make_shared<Cut>(fs, std::move(file), parameters, limit, std::move(done));
  cut->ranges.resize(count);
  // Set before the first job is posted, or an early job could reach zero while others are still to
  // come.
  cut->left = count;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Neighbours compute their shared border by the same formula, so they neither overlap nor
    // leave a gap: 20 MiB in two ranges splits at 10 MiB.
    const std::uint64_t begin = size * i / count;
    const std::uint64_t end = size * (i + 1) / count;
    pool.postBulk([cut, i, begin, end] {
      std::error_code error;
      // The last range goes to the file's end, wherever that is now.
      const std::uint64_t to = i + 1 == cut->ranges.size() ? UINT64_MAX : end;
      if (!chunks::chunkRange(cut->fs, cut->file, cut->parameters, begin, to, cut->ranges[i], error))
        cut->failed = true;
      if (--cut->left == 0) cut->joinAndEnd();
    });
  }
}

}  // namespace engine
