/*
 * Cuts files or memory into content-defined chunks, handing each to a callback or collecting it
 * with its offset and hash. A file can be cut front to back, or in ranges that are cut separately
 * and then joined. Joining rests on nextCut looking only at bytes from the chunk's start on: once
 * two cuttings share a cut point they agree from there, so only the stretch before it is cut
 * again.
 */
#include "chunks/file_chunks.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace chunks {

using brelin::filesystem::file_handle;

// Returns false both when reading fails and when the sink stops it; in the second case no error is
// set here. Chunks passed on before a failure are not taken back.
bool forEachChunk(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                  const ChunkingParameters& parameters, std::uint64_t limit, const ChunkSink& sink,
                  std::error_code& ec) {
  file_handle handle = fs.open_file(file, "rb", ec);
  if (ec) return false;
  // The window holds what is not yet cut; it is refilled to twice the largest chunk, so
  // that a cut always sees the `maximum` bytes it may need.
  const std::size_t window = 2 * static_cast<std::size_t>(parameters.maximum);
  std::string buffer;
  buffer.reserve(window);
  std::string piece;
  std::size_t start = 0;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  bool atEnd = false;
  bool ok = true;
  while (ok) {
    // With a maximum of 65536 and 60000 bytes uncut, up to 71072 more are asked for. After a short
    // read the loop comes back here, as only an empty read marks the end.
    if (!atEnd && buffer.size() - start < parameters.maximum) {
      buffer.erase(0, start);
      start = 0;
      if (!fs.read_file(handle, piece, window - buffer.size(), ec)) {
        ok = false;
        break;
      }
      total += piece.size();
      if (total > limit) {
        ec = std::make_error_code(std::errc::file_too_large);
        ok = false;
        break;
      }
      atEnd = piece.empty();
      buffer += piece;
      continue;
    }
    const std::size_t left = buffer.size() - start;
    if (left == 0) break;
    const std::size_t n = nextCut(reinterpret_cast<const unsigned char*>(buffer.data() + start), left, parameters);
    // The view points into the buffer, which the next refill shifts, so the sink must use or copy
    // the bytes before it returns.
    if (!sink(offset, std::string_view(buffer.data() + start, n))) ok = false;
    start += n;
    offset += n;
  }
  // A separate code, so that closing cannot overwrite the error of a failed read.
  std::error_code closing;
  fs.close_file(handle, closing);
  return ok;
}

void forEachChunk(std::string_view bytes, const ChunkingParameters& parameters, const ChunkSink& sink) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t n =
        nextCut(reinterpret_cast<const unsigned char*>(bytes.data() + start), bytes.size() - start, parameters);
    if (!sink(start, bytes.substr(start, n))) return;
    start += n;
  }
}

std::optional<std::vector<LocalChunk>> chunkFile(const brelin::filesystem::base_filesystem& fs,
                                                 const brelin::filesystem::path& file,
                                                 const ChunkingParameters& parameters, std::uint64_t limit,
                                                 std::error_code& ec) {
  std::vector<LocalChunk> out;
  // The sink accepts every chunk, so false means a failed read or a passed limit, and the chunks
  // gathered so far are dropped.
  const bool read = forEachChunk(
      fs, file, parameters, limit,
      [&out](std::uint64_t offset, std::string_view bytes) {
        out.push_back({offset, static_cast<std::uint32_t>(bytes.size()), hashChunk(bytes)});
        return true;
      },
      ec);
  if (!read) return std::nullopt;
  return out;
}

namespace {

// Cuts the open file from `offset`, read at offsets, while `sink` wants more and the file has
// bytes; never more than twice the largest chunk in memory.
bool cutFrom(const brelin::filesystem::base_filesystem& fs, file_handle& handle, const ChunkingParameters& parameters,
             std::uint64_t offset, const ChunkSink& sink, std::error_code& ec) {
  const std::size_t window = 2 * static_cast<std::size_t>(parameters.maximum);
  std::string buffer(window, '\0');
  std::size_t start = 0;
  std::size_t filled = 0;
  std::uint64_t readAt = offset;  // of the byte after the buffer's
  bool atEnd = false;
  while (true) {
    if (!atEnd && filled - start < parameters.maximum) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
      const std::size_t got = fs.read_at(handle, readAt, buffer.data() + filled, window - filled, ec);
      if (ec) return false;
      // Compared before filled grows, since the right side is the size asked for. A short read
      // counts as the end here, unlike in forEachChunk.
      atEnd = got < window - filled;
      filled += got;
      readAt += got;
      continue;
    }
    const std::size_t left = filled - start;
    if (left == 0) return true;
    const std::size_t n = nextCut(reinterpret_cast<const unsigned char*>(buffer.data() + start), left, parameters);
    // A sink that has enough is a success here, so the callers can tell it from a read error.
    if (!sink(offset, std::string_view(buffer.data() + start, n))) return true;
    start += n;
    offset += n;
  }
}

std::uint64_t endOf(const LocalChunk& chunk) { return chunk.offset + chunk.length; }

}  // namespace

// Cuts as if a chunk began at begin, and appends to out. The last chunk is kept whole: with an end
// of 100000, one at 90000 of 20000 bytes is kept and stops the cutting.
bool chunkRange(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                const ChunkingParameters& parameters, std::uint64_t begin, std::uint64_t end,
                std::vector<LocalChunk>& out, std::error_code& ec) {
  file_handle handle = fs.open_file(file, "rb", ec);
  if (ec) return false;
  const bool read = cutFrom(
      fs, handle, parameters, begin,
      [&](std::uint64_t offset, std::string_view bytes) {
        out.push_back({offset, static_cast<std::uint32_t>(bytes.size()), hashChunk(bytes)});
        return offset + bytes.size() < end;
      },
      ec);
  std::error_code closing;
  fs.close_file(handle, closing);
  return read;
}

// Expects the ranges in file order. If the chunks so far end at 110000 and the next range has
// chunks at 100000, 118000 and 130000, the file is cut again from 110000; a chunk of 8000 bytes
// reaches 118000, and the range's chunks from there on are appended.
bool joinRanges(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                const ChunkingParameters& parameters, std::vector<std::vector<LocalChunk>>& ranges,
                std::vector<LocalChunk>& out, std::error_code& ec) {
  out.clear();
  if (ranges.empty()) return true;
  out = std::move(ranges[0]);
  file_handle handle{};
  bool read = true;
  for (std::size_t i = 1; i < ranges.size() && read && !out.empty(); ++i) {
    const std::vector<LocalChunk>& range = ranges[i];
    if (range.empty()) continue;
    const auto startingAt = [&range](std::uint64_t offset) {
      const auto at = std::lower_bound(range.begin(), range.end(), offset,
                                       [](const LocalChunk& c, std::uint64_t o) { return c.offset < o; });
      return at != range.end() && at->offset == offset ? at : range.end();
    };
    auto joined = startingAt(endOf(out.back()));
    if (joined == range.end() && endOf(out.back()) < endOf(range.back())) {
      // Opened at the first gap and kept for later ones; ranges that meet exactly need no file
      // access.
      if (!handle && (handle = fs.open_file(file, "rb", ec), ec)) return false;
      read = cutFrom(
          fs, handle, parameters, endOf(out.back()),
          [&](std::uint64_t offset, std::string_view bytes) {
            out.push_back({offset, static_cast<std::uint32_t>(bytes.size()), hashChunk(bytes)});
            joined = startingAt(offset + bytes.size());
            // Stops at a shared cut point, or once the range's end is covered; in that case
            // nothing is appended from the range.
            return joined == range.end() && offset + bytes.size() < endOf(range.back());
          },
          ec);
    }
    if (joined != range.end()) out.insert(out.end(), joined, range.end());
  }
  if (handle) {
    std::error_code closing;
    fs.close_file(handle, closing);
  }
  return read;
}

}  // namespace chunks
