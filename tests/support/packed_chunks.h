// A content's chunked copy and its index, made as the publisher makes them: the chunks back
// to back, each compressed on its own. For tests that serve chunked copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chunks/chunk_codec.h"
#include "chunks/chunk_index.h"
#include "chunks/file_chunks.h"
#include "codec/sha1.h"

namespace testsupport {

struct PackedChunks {
  std::string object;  // the chunked copy
  chunks::ChunkIndex index;
};

inline PackedChunks packChunks(const std::string& bytes, int level = 3,
                               const chunks::ChunkingParameters& parameters = chunks::defaultParameters) {
  PackedChunks packed;
  chunks::ChunkIndex& index = packed.index;
  index.parameters = parameters;
  index.contentSha1 = sha1(bytes);
  chunks::forEachChunk(bytes, index.parameters, [&](std::uint64_t offset, std::string_view chunk) {
    const std::string compressed = chunks::compressChunk(chunk, level).value();
    index.chunks.push_back({offset, static_cast<std::uint32_t>(chunk.size()), packed.object.size(),
                            static_cast<std::uint32_t>(compressed.size()), chunks::hashChunk(chunk)});
    packed.object += compressed;
    return true;
  });
  index.contentSize = bytes.size();
  index.objectSize = packed.object.size();
  return packed;
}

}  // namespace testsupport
