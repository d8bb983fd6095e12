#include "chunks/chunk_assembler.h"

#include <algorithm>

#include "chunks/chunk_codec.h"

namespace chunks {

namespace {

// Installed chunks are copied in steps of about this many bytes.
constexpr std::size_t copyStep = 1u << 20;

// Calls `each(s, e)` for every maximal run [s, e] of chunks in [first, last] that the
// installed file does not hold, in order.
template <typename Each>
bool forEachFetched(const DeltaPlan& plan, std::size_t first, std::size_t last, Each each) {
  for (std::size_t s = first; s <= last;) {
    if (plan.local[s]) {
      ++s;
      continue;
    }
    std::size_t e = s;
    while (e < last && !plan.local[e + 1]) ++e;
    if (!each(s, e)) return false;
    s = e + 1;
  }
  return true;
}

}  // namespace

ChunkAssembler::ChunkAssembler(const ChunkIndex& index, const DeltaPlan& plan, ChunkReader& installed,
                               AssemblyTarget& target)
    : index_(index), plan_(plan), installed_(installed), target_(target), arrived_(index.chunks.size(), false) {}

bool ChunkAssembler::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool ChunkAssembler::start() { return advance(); }

bool ChunkAssembler::fetched(std::size_t first, std::size_t last, const char* bytes) {
  if (!failure_.empty()) return false;
  const std::vector<IndexedChunk>& chunks = index_.chunks;
  if (first > last || last >= chunks.size()) return fail("a range of chunks the index does not have");
  const std::uint64_t begin = chunks[first].offset;
  forEachFetched(plan_, first, last, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i <= e; ++i) arrived_[i] = true;
    const std::uint64_t at = chunks[s].offset;
    const auto size = static_cast<std::size_t>(chunks[e].offset + chunks[e].length - at);
    // At the walk: hashed from memory; ahead of it, read back when the walk comes there.
    const bool next = s == next_;
    target_.hash(at, next ? bytes + (at - begin) : nullptr, size);
    return !next || advance();
  });
  return advance();
}

bool ChunkAssembler::advance() {
  const std::vector<IndexedChunk>& chunks = index_.chunks;
  while (next_ < chunks.size() && failure_.empty()) {
    if (arrived_[next_]) {
      ++next_;  // handed to the hash when it came
      continue;
    }
    if (!plan_.local[next_]) break;  // fetched, and not here yet
    // The installed chunks from here, as many as one step holds (at least one).
    const std::uint64_t begin = chunks[next_].offset;
    std::size_t end = next_;
    std::uint64_t bytes = 0;
    while (end < chunks.size() && plan_.local[end] && !arrived_[end] &&
           (bytes == 0 || bytes + chunks[end].length <= copyStep)) {
      bytes += chunks[end++].length;
    }
    buffer_.resize(static_cast<std::size_t>(bytes));
    char* out = buffer_.data();
    for (std::size_t i = next_; i < end; ++i) {
      if (!installed_.read(*plan_.local[i], out, chunks[i].length)) return fail("the installed file cannot be read");
      out += chunks[i].length;
    }
    if (!target_.write(begin, buffer_.data(), buffer_.size())) return fail("the rebuilt file cannot be written");
    target_.hash(begin, buffer_.data(), buffer_.size());
    next_ = end;
  }
  return failure_.empty();
}

std::string ChunkAssembler::blame(const ChunkIndex& index, ChunkReader& assembled) {
  std::vector<char> bytes;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const IndexedChunk& c = index.chunks[i];
    bytes.resize(c.length);
    if (!assembled.read(c.offset, bytes.data(), c.length)) break;
    if (hashChunk(reinterpret_cast<const unsigned char*>(bytes.data()), c.length) != c.hash) {
      return "chunk " + std::to_string(i) + " does not match its hash";
    }
  }
  return "the rebuilt file has the wrong SHA-1";
}

bool decodeRun(const ChunkIndex& index, const DeltaPlan& plan, std::size_t first, std::size_t last,
               std::string_view firstFrame, const char* packed, char* out, std::size_t& failed) {
  const std::uint64_t begin = index.chunks[first].offset;
  for (std::size_t i = first; i <= last; ++i) {
    const IndexedChunk& c = index.chunks[i];
    std::string_view frame = firstFrame;
    if (i > first || frame.empty()) {
      frame = std::string_view(packed, c.packedLength);
      packed += c.packedLength;
    }
    if (plan.local[i]) continue;  // from the installed file
    // Fetched chunks are not hashed one by one: the SHA-1 of the whole covers their bytes,
    // and only a rebuild that fails it looks for the chunk to blame.
    if (!decompressChunk(frame, out + (c.offset - begin), c.length)) {
      failed = i;
      return false;
    }
  }
  return true;
}

bool writeFetched(const ChunkIndex& index, const DeltaPlan& plan, std::size_t first, std::size_t last,
                  const char* decoded, AssemblyTarget& target) {
  const std::uint64_t begin = index.chunks[first].offset;
  return forEachFetched(plan, first, last, [&](std::size_t s, std::size_t e) {
    const std::uint64_t at = index.chunks[s].offset;
    return target.write(at, decoded + (at - begin),
                        static_cast<std::size_t>(index.chunks[e].offset + index.chunks[e].length - at));
  });
}

}  // namespace chunks
