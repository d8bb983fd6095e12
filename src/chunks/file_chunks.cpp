/*
 * Cuts content into chunks at the places nextCut picks and hands each chunk with its offset to a
 * sink, in order. The file form slides a window over the reads, while the memory form walks one
 * view. Both pass nextCut the same parameters and the bytes still uncut. chunkFile runs the file
 * form with a sink that hashes each chunk into a list.
 */
#include "chunks/file_chunks.h"

#include <cstring>
#include <string>

namespace chunks {

using brelin::filesystem::file_handle;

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
    // With a maximum of 100 the window is 200: when 30 bytes are left, up to 170 more are read.
    // Cuts therefore do not depend on how the reads happen to be split.
    if (!atEnd && buffer.size() - start < parameters.maximum) {
      buffer.erase(0, start);
      start = 0;
      if (!fs.read_file(handle, piece, window - buffer.size(), ec)) {
        ok = false;
        break;
      }
      total += piece.size();
      // Checked after each read, so the sink may already have had earlier chunks when this fails.
      if (total > limit) {
        ec = std::make_error_code(std::errc::file_too_large);
        ok = false;
        break;
      }
      // Only an empty read means the end; a short one just leads to another round.
      atEnd = piece.empty();
      buffer += piece;
      continue;
    }
    const std::size_t left = buffer.size() - start;
    if (left == 0) break;
    const std::size_t n = nextCut(reinterpret_cast<const unsigned char*>(buffer.data() + start), left, parameters);
    // The view points into the window, which the next refill moves: a sink must copy what it
    // keeps.
    if (!sink(offset, std::string_view(buffer.data() + start, n))) ok = false;
    start += n;
    offset += n;
  }
  // A code of its own, so that closing cannot overwrite the read error in `ec`.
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
  const bool read = forEachChunk(fs, file, parameters, limit, [&out](std::uint64_t offset, std::string_view bytes) {
    out.push_back({offset, static_cast<std::uint32_t>(bytes.size()), hashChunk(bytes)});
    return true;
  }, ec);
  if (!read) return std::nullopt;
  return out;
}

}  // namespace chunks
