/*
 * Splits a content into chunks, packs each one as its own frame and writes the frames one after
 * another into a copy, with an index that says where each lies. ChunkCache maps chunk hashes to
 * frames in copies already in the tree, and storeChunked asks it about each chunk before handing
 * the chunk to the pool. Tasks may finish in any order, but the flush step collects them in source
 * order, so offsets follow from running totals. The copy is committed, then the index, and then
 * the cache learns the new chunks. verifyChunked goes the other way, from index to frames to the
 * hash of the whole.
 */
#include "chunked_store.h"

#include <deque>
#include <future>

#include "chunks/chunk_codec.h"
#include "chunks/file_chunks.h"
#include "codec/sha1.h"

namespace publisher {
namespace {

// Chunks are compressed in batches of about this many bytes: enough to keep every thread
// of the pool busy, few enough to bound what is held (the batch and its frames).
constexpr std::size_t batchBytes = 16u << 20;

// The length test comes first, so the calls at position 40 stay in range: 40 digits and the 14
// characters of the suffix make 54. `content` is filled before its digits are checked, so it means
// something only when the result is true. Uppercase hex digits are refused.
bool validIndexName(const std::string& name, std::string& content) {
  static constexpr std::string_view suffix = ".zchunks.index";
  if (name.size() != 40 + suffix.size() || name.compare(40, suffix.size(), suffix) != 0) return false;
  content = name.substr(0, 40);
  return content.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The packed bytes of a cached chunk, if they are still there and decode to the chunk.
std::optional<std::string> fromCache(const fs::base_filesystem& filesystem, const fs::path& blobs,
                                     const ChunkCache::Location& at, std::string_view chunk,
                                     const chunks::ChunkHash& hash) {
  // Every failure falls through to the one test at the end and gives nullopt, upon which the
  // caller's task compresses the chunk itself. Closing gets its own error code so that it cannot
  // overwrite the one from opening or reading.
  std::error_code ec;
  fs::file_handle handle = filesystem.open_file(blobs / at.object, "rb", ec);
  std::string packed;
  if (!ec && filesystem.set_file_pointer(handle, at.packedOffset, ec))
    filesystem.read_file(handle, packed, at.packedLength, ec);
  std::error_code ignored;
  filesystem.close_file(handle, ignored);
  std::string decoded;
  if (ec || packed.size() != at.packedLength || !chunks::decompressChunk(packed, chunk.size(), decoded) ||
      chunks::hashChunk(decoded) != hash) {
    return std::nullopt;
  }
  // The frame goes back as it was read, not the decoded bytes: it is written unchanged into the
  // new copy.
  return packed;
}

// One chunk on its way from the reader to the copy. Its task reads `bytes` and `hash` in place, so
// neither may change, and the element may not go away, until `packed` has delivered.
struct Pending {
  std::string bytes;
  chunks::ChunkHash hash{};
  std::future<std::optional<std::string>> packed;
  bool cached = false;
};

}  // namespace

ChunkCache ChunkCache::load(const fs::base_filesystem& filesystem, const fs::path& blobs) {
  ChunkCache cache;
  std::error_code ec;
  // The loop tests `ec` before it touches `directory`, so a folder that cannot be opened gives an
  // empty cache. An error in the middle of the listing ends the loop and keeps what was gathered
  // so far.
  const auto directory = filesystem.open_directory(blobs, ec);
  std::string name;
  std::string content;
  while (!ec && directory->advance(ec, name)) {
    if (!validIndexName(name, content)) continue;
    std::error_code sizeError;
    // The size of the raw blob both bounds how much of the index is read and is what the index is
    // parsed against. Without the raw blob there is nothing to check against, and the index is
    // passed over.
    const std::uint64_t rawSize = filesystem.file_size(blobs / content, sizeError);
    if (sizeError) continue;
    std::string error;
    const auto bytes = readBounded(filesystem, blobs / name, chunks::indexSizeLimit(rawSize), error);
    if (!bytes) continue;
    const auto index = chunks::parseIndex(*bytes, error, content, rawSize);
    if (index) cache.add(chunks::chunkedCopyOf(content), *index);
  }
  return cache;
}

// A hash that is known with another length counts as a miss. The pointer leads into the map, whose
// elements stay put when add() inserts more, so it holds as long as the cache does.
const ChunkCache::Location* ChunkCache::find(const chunks::ChunkHash& hash, std::uint32_t length) const {
  const auto found = chunks_.find(hash);
  return found != chunks_.end() && found->second.length == length ? &found->second : nullptr;
}

void ChunkCache::add(const std::string& object, const chunks::ChunkIndex& index) {
  for (const chunks::IndexedChunk& c : index.chunks) {
    // The first location of a chunk wins: a chunk that repeats within a copy, or turns up in a
    // second copy, leaves the entry as it is.
    chunks_.try_emplace(c.hash, Location{object, c.packedOffset, c.packedLength, c.length});
  }
}

ChunkedStored storeChunked(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
                           const fs::path& blobs, ChunkCache& cache, threadpool::Executer& pool,
                           const ProgressSink& progress) {
  ChunkedStored stored;
  const std::string objectName = chunks::chunkedCopyOf(content.sha1);
  const fs::path objectFile = blobs / objectName;
  const fs::path indexFile = blobs / chunks::indexOf(content.sha1);
  {
    // An index that is missing or does not parse, or a copy of another size, is no error here: the
    // block's own error variables are dropped and the copy is made anew. The frames of an existing
    // copy are not decoded. The whole size is reported as progress, as if the source had been
    // read.
    std::string error;
    std::error_code ec;
    const auto bytes = readBounded(filesystem, indexFile, chunks::indexSizeLimit(content.size), error);
    const auto index = bytes ? chunks::parseIndex(*bytes, error, content.sha1, content.size) : std::nullopt;
    if (index && filesystem.file_size(objectFile, ec) == index->objectSize && !ec) {
      stored.chunks = index->chunks.size();
      stored.objectSize = index->objectSize;
      if (progress) progress(content.size);
      return stored;
    }
  }

  AtomicFile out(filesystem, objectFile);
  std::error_code ec;
  if (!out.open(ec)) {
    stored.error = "cannot write " + objectFile.toUnixyPath() + ": " + ec.message();
    return stored;
  }
  chunks::ChunkIndex index;
  index.parameters = chunks::defaultParameters;
  index.contentSha1 = content.sha1;
  SHA1 hash;
  std::deque<Pending> batch;  // the tasks hold references to its elements, which a deque keeps
  std::size_t batched = 0;

  // Writes the frames of the batch in order, and records them in the index.
  auto flush = [&]() {
    // The loop goes through the whole batch even after an error, because get() is also what waits
    // for a task, and clearing the batch under a running one would pull its chunk away. After the
    // first error the remaining chunks are waited for but not written.
    for (Pending& p : batch) {
      std::optional<std::string> packed = p.packed.get();
      if (!packed) {
        if (stored.error.empty()) stored.error = "cannot be compressed: out of memory";
        continue;
      }
      if (!stored.error.empty()) continue;
      chunks::IndexedChunk c;
      // Before they are raised, the two totals are where this chunk starts in the content and in
      // the copy. Chunks of 100 and 50 bytes packed to 60 and 30 get offsets 0 and 100, packed
      // offsets 0 and 60, and leave totals of 150 and 90.
      c.offset = index.contentSize;
      c.length = static_cast<std::uint32_t>(p.bytes.size());
      c.packedOffset = index.objectSize;
      c.packedLength = static_cast<std::uint32_t>(packed->size());
      c.hash = p.hash;
      index.contentSize += c.length;
      index.objectSize += c.packedLength;
      index.chunks.push_back(c);
      stored.compressed += p.cached ? 0 : 1;
      if (!out.write(packed->data(), packed->size(), ec)) {
        stored.error = "cannot write " + objectFile.toUnixyPath() + ": " + ec.message();
      }
    }
    batch.clear();
    batched = 0;
    return stored.error.empty();
  };

  const bool read = chunks::forEachChunk(
      filesystem, source, chunks::defaultParameters, content.size,
      [&](std::uint64_t, std::string_view bytes) {
        hash.update(bytes.data(), bytes.size());
        if (progress) progress(bytes.size());
        Pending& p = batch.emplace_back();
        // The task can run after this callback has returned, so the chunk gets a copy of its
        // bytes.
        p.bytes.assign(bytes);
        p.hash = chunks::hashChunk(bytes);
        const ChunkCache::Location* at = cache.find(p.hash, static_cast<std::uint32_t>(bytes.size()));
        p.cached = at != nullptr;
        // Copied by value, so that pool threads do not read the cache.
        const ChunkCache::Location where = at ? *at : ChunkCache::Location{};
        p.packed = pool.addTask(
            [&filesystem, &blobs, &p, where, cached = p.cached]() -> std::optional<std::string> {
              if (cached) {
                if (auto packed = fromCache(filesystem, blobs, where, p.bytes, p.hash)) return packed;
              }
              return chunks::compressChunk(p.bytes, chunks::publishLevel);
            },
            0);
        batched += bytes.size();
        // A batch of 16,700,000 bytes that gets a chunk of 100,000 passes the limit of 16,777,216
        // and is flushed, which holds up the reading until its tasks are done. A failed flush
        // returns false and so stops the reading.
        return batched < batchBytes || flush();
      },
      ec);
  // Every task of the batch refers to it: they are waited for before anything goes away.
  const bool flushed = flush();
  if (!read) {
    // The read also ends early when a flush failed. The error then already names that cause and is
    // kept.
    if (stored.error.empty()) stored.error = "cannot read: " + ec.message();
    return stored;
  }
  if (!flushed) return stored;
  // The index was given the content's SHA-1 before anything was read; this test is what makes that
  // true. It has to come before the commit, which puts the copy under a name made from that SHA-1.
  if (index.contentSize != content.size || hash.final() != content.sha1) {
    stored.error = "changed while it was being published";
    return stored;
  }
  if (!out.commit(ec)) {
    stored.error = "cannot write " + objectFile.toUnixyPath() + ": " + ec.message();
    return stored;
  }
  std::string error;
  if (!writeAtomically(filesystem, indexFile, chunks::serializeIndex(index), error)) {
    stored.error = error;
    return stored;
  }
  // Done after the commit, since fromCache opens the copy by this name. Contents stored later with
  // the same cache can then take their chunks from it.
  cache.add(objectName, index);
  stored.wrote = true;
  stored.chunks = index.chunks.size();
  stored.objectSize = index.objectSize;
  return stored;
}

// The cheap checks come first: the index, then the size of the copy, then the frames. The messages
// are phrased to follow the name of the file.
std::string verifyChunked(const fs::base_filesystem& filesystem, const fs::path& indexFile, const fs::path& objectFile,
                          const Content& content) {
  std::string error;
  const auto bytes = readBounded(filesystem, indexFile, chunks::indexSizeLimit(content.size), error);
  if (!bytes) return error;
  const auto index = chunks::parseIndex(*bytes, error, content.sha1, content.size);
  if (!index) return "is not a chunk index the launcher accepts: " + error;
  std::error_code ec;
  const std::uint64_t size = filesystem.file_size(objectFile, ec);
  if (ec) return "has no chunked copy beside it: " + ec.message();
  if (size != index->objectSize) {
    return "has a chunked copy of " + std::to_string(size) + " bytes, not " + std::to_string(index->objectSize);
  }
  fs::file_handle handle = filesystem.open_file(objectFile, "rb", ec);
  if (ec) return "has a chunked copy that cannot be read: " + ec.message();
  SHA1 whole;
  std::string packed;
  std::string decoded;
  for (std::size_t i = 0; i < index->chunks.size() && error.empty(); ++i) {
    const chunks::IndexedChunk& c = index->chunks[i];
    // The frames are read in sequence without seeking, so they must lie back to back from the
    // start of the copy, in index order.
    if (!filesystem.read_file(handle, packed, c.packedLength, ec) || packed.size() != c.packedLength) {
      error = "has a chunked copy that cannot be read" + (ec ? ": " + ec.message() : std::string());
    } else if (!chunks::decompressChunk(packed, c.length, decoded) || chunks::hashChunk(decoded) != c.hash) {
      error = "has a chunked copy whose chunk " + std::to_string(i) + " does not decode to its hash";
    } else {
      whole.update(decoded.data(), decoded.size());
    }
  }
  std::error_code ignored;
  filesystem.close_file(handle, ignored);
  if (error.empty() && whole.final() != content.sha1) error = "has a chunked copy that is not the content";
  return error;
}

}  // namespace publisher
