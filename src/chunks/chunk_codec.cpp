/*
 * Packs and unpacks single chunks with Zstandard contexts kept per thread. compressChunk writes
 * the content size into the frame, and decompressChunk relies on it to reject a frame of another
 * length before decoding.
 */
#include "chunks/chunk_codec.h"

#include <zstd.h>

#include <memory>

namespace chunks {
namespace {

struct FreeCompression {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeDecompression {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

std::size_t packedBound(std::size_t length) { return ZSTD_compressBound(length); }

std::optional<std::string> compressChunk(std::string_view chunk, int level) {
  // Reused by later calls on the same thread, which spares creating a context per chunk.
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCompression> context(ZSTD_createCCtx());
  if (!context) return std::nullopt;
  std::string out(ZSTD_compressBound(chunk.size()), '\0');
  // Clears what the last call left in the reused context, parameters included.
  ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);  // the chunk hash checks it
  const std::size_t n = ZSTD_compress2(context.get(), out.data(), out.size(), chunk.data(), chunk.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

bool decompressChunk(std::string_view packed, std::size_t length, std::string& out) {
  // Sized before any check, so after a failure `out` still has `length` bytes, which must not be
  // used.
  out.resize(length);
  return decompressChunk(packed, out.data(), length);
}

bool decompressChunk(std::string_view packed, char* out, std::size_t length) {
  // The frame must be exactly the packed bytes and say the length it decodes to.
  if (ZSTD_findFrameCompressedSize(packed.data(), packed.size()) != packed.size()) return false;
  // An unknown size or a bad header comes back as a value near 2^64, which no real length equals.
  if (ZSTD_getFrameContentSize(packed.data(), packed.size()) != length) return false;
  thread_local std::unique_ptr<ZSTD_DCtx, FreeDecompression> context(ZSTD_createDCtx());
  if (!context) return false;
  const std::size_t n = ZSTD_decompressDCtx(context.get(), out, length, packed.data(), packed.size());
  return !ZSTD_isError(n) && n == length;
}

}  // namespace chunks
