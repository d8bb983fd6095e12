// The installed file of a delta cut into chunks and hashed on the pool, in ranges at once:
// a large file takes about the time of one range and their join, not of the whole file cut
// on one thread. The chunks are those one cut from the start finds (chunks/file_chunks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "chunks/file_chunks.h"
#include "fs/filesystem.h"
#include "threadpool/pool.h"

namespace engine {

using InstalledChunks = std::function<void(std::optional<std::vector<chunks::LocalChunk>> chunks)>;

// `done` is called once, on a thread of the pool: the chunks, or none when the file cannot be
// read or has more than `limit` bytes. `fs` and `pool` outlive the call of `done`.
void cutOnPool(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path file,
               const chunks::ChunkingParameters& parameters, std::uint64_t limit, threadpool::Pool& pool,
               InstalledChunks done);

}  // namespace engine
