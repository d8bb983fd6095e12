// A file cut into content-defined chunks as it is read, in pieces: never more than twice
// the largest chunk in memory. Through the filesystem layer; any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "chunks/chunk_hash.h"
#include "chunks/chunker.h"
#include "fs/filesystem.h"

namespace chunks {

// Called for every chunk in order with its offset and bytes; false stops the reading.
using ChunkSink = std::function<bool(std::uint64_t offset, std::string_view bytes)>;

// Reads `file` to its end, at most `limit` bytes (a longer file is an error: file_too_large).
// False on a read error (in `ec`) or when the sink stopped.
bool forEachChunk(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                  const ChunkingParameters& parameters, std::uint64_t limit, const ChunkSink& sink,
                  std::error_code& ec);

// Cuts `bytes` in memory, as forEachChunk cuts a file with those bytes.
void forEachChunk(std::string_view bytes, const ChunkingParameters& parameters, const ChunkSink& sink);

struct LocalChunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};
};

// The chunks of a file already on disk, with their hashes; empty with `ec` set on failure.
std::optional<std::vector<LocalChunk>> chunkFile(const brelin::filesystem::base_filesystem& fs,
                                                 const brelin::filesystem::path& file,
                                                 const ChunkingParameters& parameters, std::uint64_t limit,
                                                 std::error_code& ec);

// The chunks a cut from `begin` finds (as if a chunk started there), up to the first that
// ends at or past `end`, or the file's end: one range of a file cut on several threads at
// once. False on a read error (in `ec`).
bool chunkRange(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                const ChunkingParameters& parameters, std::uint64_t begin, std::uint64_t end,
                std::vector<LocalChunk>& out, std::error_code& ec);

// The chunks of the whole file, as one cut from its start finds them, from ranges cut apart
// (`ranges[0]` from the start, each next one from where the one before was to end): a cut
// does not depend on anything before the chunk it is in, so once a range's chunk starts
// where the chunks so far end, the rest of that range is the whole file's. Where none does,
// the file is cut again from there until one does. False on a read error (in `ec`).
bool joinRanges(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file,
                const ChunkingParameters& parameters, std::vector<std::vector<LocalChunk>>& ranges,
                std::vector<LocalChunk>& out, std::error_code& ec);

}  // namespace chunks
