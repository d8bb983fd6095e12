/*
 * Compresses a target with its base as zstd prefix, and estimates beforehand what memory that
 * takes. compressorMemory() and makePatch() each set up their own parameters but take the window
 * from windowLogFor() and the table sizes from tablesFor(), so a parameter changed in one must be
 * changed in the other or the estimate no longer describes the real run. A window log of 0 marks a
 * pair that is too large and ends both before any zstd object is created.
 */
#include "patches/patch_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // the memory estimate of a compressor with given parameters
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

namespace patches {
namespace {

struct FreeContext {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct FreeParameters {
  void operator()(ZSTD_CCtx_params* p) const { ZSTD_freeCCtxParams(p); }
};

// Also the smallest window log zstd accepts, so that even an empty base and target get a valid
// setting.
constexpr unsigned minWindowLog = 10;

// The match finder's tables, capped: past 2^22 entries they grow the compressor and its
// time for a few thousandths of a large patch.
constexpr unsigned tableLogCap = 22;

struct Tables {
  int chainLog;
  int hashLog;
};
// Takes only the two table sizes from zstd's choice for this level and these sizes. The window log
// zstd suggests is left aside, because it need not reach back over the whole base.
Tables tablesFor(int level, std::uint64_t baseSize, std::uint64_t targetSize) {
  const ZSTD_compressionParameters p = ZSTD_getCParams(level, targetSize, static_cast<std::size_t>(baseSize));
  return {static_cast<int>(std::min(p.chainLog, tableLogCap)), static_cast<int>(std::min(p.hashLog, tableLogCap))};
}

}  // namespace

unsigned windowLogFor(std::uint64_t baseSize, std::uint64_t targetSize) {
  const std::uint64_t span = baseSize + targetSize;
  // Keeps the loop below within 31 steps of the shift. Example: 1500 + 1000 bytes make a span of
  // 2500; 2^10 and 2^11 are too small, so the result is 12, a window of 4096.
  if (span > (std::uint64_t{1} << maxWindowLog)) return 0;
  unsigned log = minWindowLog;
  while ((std::uint64_t{1} << log) < span) ++log;
  return log;
}

std::uint64_t compressorMemory(std::uint64_t baseSize, std::uint64_t targetSize, int level) {
  const unsigned windowLog = windowLogFor(baseSize, targetSize);
  // 0 is the answer here and after every failure below, so a caller must read 0 as "no estimate",
  // not as "needs no memory".
  if (windowLog == 0) return 0;
  const std::unique_ptr<ZSTD_CCtx_params, FreeParameters> parameters(ZSTD_createCCtxParams());
  if (!parameters) return 0;
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_windowLog, static_cast<int>(windowLog));
  const Tables tables = tablesFor(level, baseSize, targetSize);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_chainLog, tables.chainLog);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_hashLog, tables.hashLog);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_enableLongDistanceMatching, 1);
  // The long-distance matcher's own parameters as the compressor derives them from the
  // window: the estimate does not derive them (and divides by them).
  const int ldmHashLog = std::max(6, static_cast<int>(windowLog) - 7);
  // For a window log of 27 the hash log is 20 and the rate log 7. For the smallest, 10, the floor
  // of 6 applies and the rate log is 4.
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_ldmHashLog, ldmHashLog);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_ldmMinMatch, 64);
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_ldmBucketSizeLog, std::min(3, ldmHashLog));
  ZSTD_CCtxParams_setParameter(parameters.get(), ZSTD_c_ldmHashRateLog,
                               std::max(0, static_cast<int>(windowLog) - ldmHashLog));
  const std::size_t estimate = ZSTD_estimateCCtxSize_usingCCtxParams(parameters.get());
  return ZSTD_isError(estimate) ? 0 : estimate;
}

Patch makePatch(std::string_view base, std::string_view target, std::uint64_t limit, int level) {
  Patch patch;
  const unsigned windowLog = windowLogFor(base.size(), target.size());
  if (windowLog == 0) {
    patch.result = MakeResult::TooLarge;
    return patch;
  }
  // No patch is smaller than 0 bytes, so the default NotSmaller stands. This also keeps `limit -
  // 1` below from wrapping round to a huge value.
  if (limit == 0) return patch;
  const std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) {
    patch.result = MakeResult::OutOfMemory;
    return patch;
  }
  ZSTD_CCtx* c = context.get();
  const Tables tables = tablesFor(level, base.size(), target.size());
  // The decoder relies on two of these: it refuses a frame that does not state its content size,
  // and the checksum lets it notice damage. The prefix is referenced, not copied, and serves only
  // the next frame, so `base` must stay unchanged until the compression is done.
  const bool set = !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(windowLog))) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, tables.chainLog)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, tables.hashLog)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_refPrefix(c, base.empty() ? "" : base.data(), base.size()));
  if (!set) {
    patch.result = MakeResult::OutOfMemory;
    return patch;
  }
  // Room for one byte less than the limit: the compressor stops as soon as the patch would
  // not be smaller.
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(limit - 1, ZSTD_compressBound(target.size())));
  // With a limit of 1000 and a target of 5000 bytes the room is 999: a patch of 999 bytes fits,
  // one of 1000 does not. For a generous limit the compress bound keeps the buffer no larger than
  // the worst case.
  patch.bytes.resize(room);
  const std::size_t n = ZSTD_compress2(c, patch.bytes.data(), room, target.empty() ? "" : target.data(), target.size());
  if (ZSTD_isError(n)) {
    patch.bytes.clear();
    // Only a full buffer says something about the patch's size; any other error is a failure of
    // the compressor itself.
    patch.result =
        ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall ? MakeResult::NotSmaller : MakeResult::OutOfMemory;
    return patch;
  }
  patch.bytes.resize(n);
  patch.bytes.shrink_to_fit();
  patch.result = MakeResult::Made;
  return patch;
}

}  // namespace patches
