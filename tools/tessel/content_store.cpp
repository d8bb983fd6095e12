/*
 * Stores a content in the blobs folder as a raw copy named by its SHA-1 and, depending on the
 * mode, an LZMA copy beside it. Source reads a file in pieces and hashes them on the way, so
 * copying or compressing also tells whether the file still is the content that was announced.
 * copyRaw and compress write through an AtomicFile and commit it after that check. storeContent
 * picks the steps that are needed, and bytesToStore works out beforehand how much progress they
 * will report.
 */
#include "content_store.h"

#include <cstring>
#include <optional>

#include "codec/sha1.h"
#include "lzma_encoder.h"

namespace publisher {
namespace {

constexpr std::size_t pieceSize = 256 * 1024;

// A file read from start to end in pieces, hashed as it goes.
class Source {
 public:
  Source(const fs::base_filesystem& filesystem, const fs::path& file, const ProgressSink& progress)
      : filesystem_(filesystem), progress_(progress) {
    // A constructor cannot return the failure, so it stays in `ec_`, and the first next() returns
    // false because of it.
    handle_ = filesystem_.open_file(file, "rb", ec_);
  }
  ~Source() {
    std::error_code ignored;
    filesystem_.close_file(handle_, ignored);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The next piece of at most `capacity` bytes into `out`; false on a read error.
  bool next(std::string& out, std::size_t capacity) {
    // An error sticks: after one, no further read is tried. The end of the file is not an error
    // but a true result with an empty `out`, which the loops below stop on.
    if (ec_) return false;
    if (!filesystem_.read_file(handle_, out, std::min(capacity, pieceSize), ec_)) return false;
    hash_.update(out.data(), out.size());
    size_ += out.size();
    if (progress_ && !out.empty()) progress_(out.size());
    return true;
  }

  // Why the source failed, or empty.
  std::string error() const { return ec_ ? "cannot read: " + ec_.message() : std::string(); }
  std::uint64_t size() const { return size_; }
  // Finishes the hash, so it belongs after the last next(); the callers here ask for it once.
  std::string digest() { return hash_.final(); }

 private:
  // This and the progress sink are held by reference and must outlive the Source.
  const fs::base_filesystem& filesystem_;
  const ProgressSink& progress_;
  fs::file_handle handle_;
  std::error_code ec_;
  SHA1 hash_;
  std::uint64_t size_ = 0;
};

// The error of a stored copy whose bytes are not the ones that were hashed.
std::string changedError(Source& source, const Content& content) {
  // A read error goes first, as it explains a short size better than a changed file would. The
  // digest is finished only if the sizes agree.
  if (const std::string e = source.error(); !e.empty()) return e;
  if (source.size() != content.size || source.digest() != content.sha1) return "changed while it was being published";
  return {};
}

// A size of all ones stands for any size. A symbolic link does not count as a copy, since the
// status is that of the link itself. A raw copy of the wrong size counts as absent and is
// therefore written again.
bool existsWithSize(const fs::base_filesystem& filesystem, const fs::path& file, std::uint64_t size) {
  std::error_code ec;
  const fs::file_status st = filesystem.symlink_status(file, ec);
  if (ec || st.type != fs::file_type::regular) return false;
  const std::uint64_t actual = filesystem.file_size(file, ec);
  return !ec && (size == ~std::uint64_t{0} || actual == size);
}

fs::path lzmaFile(const fs::path& blobs, const Content& content) { return blobs / (content.sha1 + ".lzma"); }

std::string copyRaw(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
                    const fs::path& target, const ProgressSink& progress) {
  Source in(filesystem, source, progress);
  AtomicFile out(filesystem, target);
  std::error_code ec;
  if (!out.open(ec)) return "cannot write " + target.toUnixyPath() + ": " + ec.message();
  std::string piece;
  do {
    if (!in.next(piece, pieceSize)) return in.error();
    if (!out.write(piece.data(), piece.size(), ec)) return "cannot write " + target.toUnixyPath() + ": " + ec.message();
  } while (!piece.empty());
  // Has to precede the commit: the target's name is the SHA-1, so other bytes must not get that
  // name.
  if (std::string e = changedError(in, content); !e.empty()) return e;
  if (!out.commit(ec)) return "cannot write " + target.toUnixyPath() + ": " + ec.message();
  return {};
}

// Compresses `source` into the LZMA copy; leaves `stored` without one when the mode is
// Auto and the copy would not be smaller.
void compress(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
              const fs::path& blobs, const StoreOptions& options, const ProgressSink& progress, Stored& stored) {
  const std::uint32_t dictionary = lzma_alone::dictionaryFor(content.size, options.largestDictionary);
  const fs::path target = lzmaFile(blobs, content);
  Source in(filesystem, source, progress);
  AtomicFile out(filesystem, target);
  std::error_code ec;
  if (!out.open(ec)) {
    stored.error = "cannot write " + target.toUnixyPath() + ": " + ec.message();
    return;
  }
  SHA1 packedHash;
  std::uint64_t packedSize = 0;
  bool notSmaller = false;
  std::string piece;
  // Hands the encoder its input. At the end of the file `got` becomes 0 and the result is still
  // true. The piece is at most `capacity` bytes, so it fits the buffer.
  const auto read = [&](char* buffer, std::size_t capacity, std::size_t& got) {
    if (!in.next(piece, capacity)) return false;
    std::memcpy(buffer, piece.data(), piece.size());
    got = piece.size();
    return true;
  };
  const auto write = [&](const char* data, std::size_t size) {
    // Counted before the test, so the copy is given up before it reaches the content's size. For a
    // content of 1000 bytes with 900 already out, a piece of 100 makes 1000 and stops the encoder.
    // In the Always mode there is no such limit.
    packedSize += size;
    if (options.lzma == LzmaMode::Auto && packedSize >= content.size) {
      notSmaller = true;  // no need to finish: the copy will not be offered
      return false;
    }
    packedHash.update(data, size);
    return out.write(data, size, ec);
  };
  const lzma_alone::Result result = lzma_alone::encodeStream(read, write, content.size, dictionary);
  // Looked at before the result, because the refused write was deliberate and must not be reported
  // as a write error. The uncommitted file is left behind without an error.
  if (notSmaller) {
    // If 600 of 1000 bytes were read, 400 more are reported, so the total comes out as
    // bytesToStore promised.
    if (progress && content.size > in.size()) progress(content.size - in.size());  // the part left unread
    return;
  }
  if (result == lzma_alone::Result::ReadFailed || result == lzma_alone::Result::Ok) {
    if (std::string e = changedError(in, content); !e.empty()) {
      stored.error = e;
      return;
    }
  }
  if (result == lzma_alone::Result::OutOfMemory) {
    stored.error = "cannot be compressed: out of memory";
    return;
  }
  // The commit is tried only after a good result, as the condition stops at the first part that
  // holds.
  if (result != lzma_alone::Result::Ok || !out.commit(ec)) {
    stored.error = "cannot write " + target.toUnixyPath() + ": " + ec.message();
    return;
  }
  // Filled after the commit, so a caller that sees an LZMA hash can count on the file being in
  // place.
  stored.lzmaSha1 = packedHash.final();
  stored.lzmaSize = packedSize;
  stored.wroteLzma = true;
}

}  // namespace

// Reads the whole file. A failure gives an empty hash and size 0 with the error; an empty file
// passes through the loop once and gets the hash of no bytes.
Digest hashFile(const fs::base_filesystem& filesystem, const fs::path& file, const ProgressSink& progress) {
  Source in(filesystem, file, progress);
  std::string piece;
  do {
    if (!in.next(piece, pieceSize)) return {{}, 0, in.error()};
  } while (!piece.empty());
  return {in.digest(), in.size(), {}};
}

std::uint64_t bytesToStore(const fs::base_filesystem& filesystem, const fs::path& blobs, const Content& content,
                           LzmaMode lzma) {
  // Mirrors what storeContent reports. A content of 1000 bytes with neither copy counts 2000, one
  // pass to copy and one to compress. With the raw copy and a packed copy of 400 bytes there, it
  // counts 400, because the packed one is read to be hashed.
  std::uint64_t bytes = existsWithSize(filesystem, blobs / content.sha1, content.size) ? 0 : content.size;
  if (lzma == LzmaMode::Never) return bytes;
  std::error_code ec;
  const std::uint64_t packed = existsWithSize(filesystem, lzmaFile(blobs, content), ~std::uint64_t{0})
                                   ? filesystem.file_size(lzmaFile(blobs, content), ec)
                                   : content.size;
  return bytes + (ec ? 0 : packed);
}

Stored storeContent(const fs::base_filesystem& filesystem, const fs::path& source, const Content& content,
                    const fs::path& blobs, const StoreOptions& options, const ProgressSink& progress) {
  Stored stored;
  const fs::path packed = lzmaFile(blobs, content);
  const bool packedThere = existsWithSize(filesystem, packed, ~std::uint64_t{0});
  // Taken first, in the order the contents come (largest first), so that the largest
  // encoders start at once.
  std::optional<threadpool::BudgetShare> share;
  // No share is taken when nothing will be encoded, so `options.budget` must be set only in the
  // other case. The share lives until the function returns and so spans the raw copy as well as
  // the encoding.
  if (options.lzma != LzmaMode::Never && !packedThere) {
    share.emplace(*options.budget,
                  lzma_alone::memoryFor(lzma_alone::dictionaryFor(content.size, options.largestDictionary)));
  }
  const fs::path raw = blobs / content.sha1;
  if (!existsWithSize(filesystem, raw, content.size)) {
    stored.error = copyRaw(filesystem, source, content, raw, progress);
    if (!stored.error.empty()) return stored;
    stored.wroteRaw = true;
  }
  if (options.lzma == LzmaMode::Never) return stored;

  if (packedThere) {
    // The file's name carries the SHA-1 of the content, not its own, so its own hash has to be
    // computed by reading it.
    const Digest digest = hashFile(filesystem, packed, progress);
    if (!digest.error.empty()) {
      stored.error = packed.toUnixyPath() + " " + digest.error;
      return stored;
    }
    // The same rule as in compress(): in the Auto mode a packed copy that is not smaller is not
    // offered, and the LZMA fields stay empty. `wroteLzma` stays false either way.
    if (options.lzma == LzmaMode::Always || digest.size < content.size) {
      stored.lzmaSha1 = digest.sha1;
      stored.lzmaSize = digest.size;
    }
    return stored;
  }
  // Reads the source a second time, apart from the raw copy. If this fails, the raw copy stays and
  // the error is in `stored`.
  compress(filesystem, source, content, blobs, options, progress, stored);
  return stored;
}

}  // namespace publisher
