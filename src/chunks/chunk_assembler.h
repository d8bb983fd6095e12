// A content rebuilt from two sources of chunks: the installed file, which holds some of them
// (at the offsets a delta plan names), and the chunked copy, whose missing chunks arrive as
// decoded runs, in any order. The assembler walks the content in order: each chunk is
// written into the target and hashed there in order, from memory wherever it can be: a
// fetched run that is next is hashed as it comes, one that comes ahead of the walk is
// written and read back when the walk reaches it, and the installed chunks are copied as the
// walk reaches them. No threads, no network: the caller decodes runs (decodeRun) wherever it
// likes and hands them to one assembler from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk_index.h"
#include "chunks/delta_plan.h"

namespace chunks {

// Reads bytes of a file at an offset (the installed file, or the file being assembled).
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual bool read(std::uint64_t offset, char* out, std::size_t size) = 0;
};

// Where a content is assembled.
class AssemblyTarget {
 public:
  virtual ~AssemblyTarget() = default;
  // Writes bytes at their offset; false when the target failed.
  virtual bool write(std::uint64_t offset, const char* data, std::size_t size) = 0;
  // The bytes [offset, offset + size) are written: hashed in order, from `data` when they are
  // the next, else read back once the hash reaches them (`data` may then be null).
  virtual void hash(std::uint64_t offset, const char* data, std::size_t size) = 0;
};

class ChunkAssembler {
 public:
  ChunkAssembler(const ChunkIndex& index, const DeltaPlan& plan, ChunkReader& installed, AssemblyTarget& target);

  // Copies the installed chunks up to the first one that is fetched. False on failure.
  bool start();
  // Chunks [first, last] of a fetched range, decoded into `bytes` (decodeRun) and written by
  // the caller (writeFetched); then every installed chunk up to the next fetched one that has
  // not come yet. A range may span installed chunks between the missing ones: those come from
  // the installed file, never from the range, so that each byte is written once.
  bool fetched(std::size_t first, std::size_t last, const char* bytes);
  // Every chunk is in the target.
  bool complete() const { return next_ == index_.chunks.size() && failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Why a content assembled whole is not the content it should be: the first chunk of it
  // that does not match its hash, read through `assembled`; else the index is not true.
  static std::string blame(const ChunkIndex& index, ChunkReader& assembled);

 private:
  // Walks on from next_ through the chunks at hand.
  bool advance();
  bool fail(std::string why);

  const ChunkIndex& index_;
  const DeltaPlan& plan_;
  ChunkReader& installed_;
  AssemblyTarget& target_;
  std::vector<bool> arrived_;  // per chunk: fetched and written
  std::size_t next_ = 0;       // the first chunk not yet handed to the hash
  std::vector<char> buffer_;   // installed chunks on their way
  std::string failure_;
};

// Decodes the frames of the chunks [first, last] that the installed file does not hold into
// `out`, which holds their decoded bytes at their places in the run: the first chunk's frame
// is `firstFrame` when not empty (it came in pieces), else it lies at `packed`, and the others
// follow it there back to back. False with the chunk that does not decode in `failed`.
bool decodeRun(const ChunkIndex& index, const DeltaPlan& plan, std::size_t first, std::size_t last,
               std::string_view firstFrame, const char* packed, char* out, std::size_t& failed);
// Writes the fetched chunks of a decoded run (those decodeRun decoded) into `target`.
bool writeFetched(const ChunkIndex& index, const DeltaPlan& plan, std::size_t first, std::size_t last,
                  const char* decoded, AssemblyTarget& target);

}  // namespace chunks
