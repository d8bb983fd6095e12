/*
 * Turns a chunk index into bytes and back. Writing appends the header, the entries and then a
 * digest over both; parsing checks size, magic and digest before it reads a field, then takes the
 * fields in the order they were written. Offsets are not stored but rebuilt while parsing, so the
 * order of the entries carries meaning. A failed check returns no index and leaves its reason in
 * the error string.
 */
#include "chunks/chunk_index.h"

#include <cstring>

#include "chunks/chunk_codec.h"
#include "util/hex.h"

namespace chunks {
namespace {

constexpr char magic[8] = {'B', 'V', 'Z', 'C', 'H', 'U', 'N', 'K'};

// Shifts instead of copying memory, so the lowest byte comes first on any processor: 0x01020304 is
// written as 04 03 02 01.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check of its own: the caller must prove that the bytes are there first, as
// parseIndex does with its size and count checks.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::string_view take(std::size_t n) {
    const std::string_view v = bytes_.substr(position_, n);
    position_ += n;
    return v;
  }

 private:
  std::uint64_t number(int size) {
    std::uint64_t v = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bytes of the result.
    for (int i = 0; i < size; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[position_ + i])) << (8 * i);
    position_ += size;
    return v;
  }
  std::string_view bytes_;
  std::size_t position_ = 0;
};

std::optional<ChunkIndex> refuse(std::string& error, std::string reason) {
  error = std::move(reason);
  return std::nullopt;
}

}  // namespace

// A content of 1 MiB gives 64 + 16 + 24 * (1024 + 1) = 24680 bytes; the added one covers a short
// last chunk.
std::uint64_t indexSizeLimit(std::uint64_t contentSize) {
  // Every chunk but the last is at least 1 KiB (a quarter of the smallest average).
  return indexHeaderSize + indexTrailerSize + indexEntrySize * (contentSize / 1024 + 1);
}

std::string serializeIndex(const ChunkIndex& index) {
  std::string out(magic, sizeof magic);
  put32(out, indexVersion);
  put32(out, index.parameters.minimum);
  put32(out, index.parameters.average);
  put32(out, index.parameters.maximum);
  put64(out, index.contentSize);
  put64(out, index.objectSize);
  put32(out, static_cast<std::uint32_t>(index.chunks.size()));
  out += util::fromHex(index.contentSha1).value_or(std::string(20, '\0'));
  for (const IndexedChunk& c : index.chunks) {
    put32(out, c.length);
    put32(out, c.packedLength);
    out.append(reinterpret_cast<const char*>(c.hash.data()), c.hash.size());
  }
  // Taken before the digest itself is appended, since the parser hashes everything but the
  // trailer.
  const ChunkHash digest = hashChunk(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

std::optional<ChunkIndex> parseIndex(std::string_view bytes, std::string& error, std::string_view expectedSha1,
                                     std::optional<std::uint64_t> expectedSize) {
  // Keeps the subtraction below from wrapping and puts the fixed header fields within reach of the
  // unchecked reader.
  if (bytes.size() < indexHeaderSize + indexTrailerSize) return refuse(error, "too short for a chunk index");
  if (std::memcmp(bytes.data(), magic, sizeof magic) != 0) return refuse(error, "not a chunk index");
  const std::string_view body = bytes.substr(0, bytes.size() - indexTrailerSize);
  const ChunkHash digest = hashChunk(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), digest.size()) != 0) {
    return refuse(error, "damaged chunk index (its digest does not match)");
  }
  Reader in(bytes.substr(sizeof magic));
  if (const std::uint32_t version = in.u32(); version != indexVersion) {
    return refuse(error, "chunk index version " + std::to_string(version) + " is not known");
  }
  ChunkIndex index;
  index.parameters.minimum = in.u32();
  index.parameters.average = in.u32();
  index.parameters.maximum = in.u32();
  // Also rules out a minimum of zero, by which the bound on the chunk count divides below.
  if (!acceptable(index.parameters)) return refuse(error, "chunk index with chunk sizes outside the accepted bounds");
  index.contentSize = in.u64();
  index.objectSize = in.u64();
  const std::uint32_t count = in.u32();
  index.contentSha1 = util::toHex(in.take(20));
  if (!expectedSha1.empty() && index.contentSha1 != expectedSha1)
    return refuse(error, "chunk index of another content");
  if (expectedSize && index.contentSize != *expectedSize) return refuse(error, "chunk index of another size");
  // Proves that all the entries are present before the loop reads them, and ties the allocation
  // below to the bytes really received.
  if ((body.size() - indexHeaderSize) % indexEntrySize != 0 ||
      (body.size() - indexHeaderSize) / indexEntrySize != count) {
    return refuse(error, "chunk index whose length does not match its chunk count");
  }
  // Every chunk but the last holds at least the minimum, and an empty content has none.
  const std::uint64_t most = index.contentSize / index.parameters.minimum + 1;
  // With 10000 bytes and a minimum of 4096, 10000 / 4096 + 1 allows 3 chunks, such as 4096, 4096
  // and 1808.
  if (count > most || (index.contentSize == 0) != (count == 0))
    return refuse(error, "chunk index with an impossible chunk count");
  index.chunks.resize(count);
  std::uint64_t offset = 0;
  std::uint64_t packedOffset = 0;
  const std::size_t largestFrame = packedBound(index.parameters.maximum);
  for (std::uint32_t i = 0; i < count; ++i) {
    IndexedChunk& c = index.chunks[i];
    c.length = in.u32();
    c.packedLength = in.u32();
    const std::string_view h = in.take(c.hash.size());
    std::memcpy(c.hash.data(), h.data(), h.size());
    const bool last = i + 1 == count;
    if (c.length == 0 || c.length > index.parameters.maximum || (!last && c.length < index.parameters.minimum)) {
      return refuse(error, "chunk " + std::to_string(i) + " has a length outside the chunk sizes");
    }
    if (c.packedLength == 0 || c.packedLength > largestFrame) {
      return refuse(error, "chunk " + std::to_string(i) + " has a packed length no chunk needs");
    }
    // Set before the sums advance, so the first chunk starts at 0. The 64-bit sums cannot wrap, as
    // the count and the lengths are 32-bit values.
    c.offset = offset;
    c.packedOffset = packedOffset;
    offset += c.length;
    packedOffset += c.packedLength;
  }
  if (offset != index.contentSize) return refuse(error, "chunk lengths do not add up to the content's size");
  if (packedOffset != index.objectSize) return refuse(error, "packed lengths do not add up to the chunked copy's size");
  return index;
}

}  // namespace chunks
