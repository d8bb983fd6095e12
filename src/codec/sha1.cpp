/*
 * Hashes bytes with SHA-1 in 64-byte blocks through one process-wide function pointer, chosen at
 * start-up from the processor's features. Input that does not fill a block waits in pending_ until
 * a later update() completes it; final() pads what is left, formats the digest and resets the
 * object. The static helpers run a local object through the same two steps. Both compression forms
 * work on the same five state words, so the pointer may change between two calls on one object.
 */
#include "codec/sha1.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "util/hex.h"

namespace {

using Compress = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

Compress selectCompression(bool preferExtensions) {
  return preferExtensions && sha1_detail::hasShaExtensions() ? sha1_detail::compressShaExtensions
                                                             : sha1_detail::compressPortable;
}

std::atomic<Compress> compression{selectCompression(true)};

constexpr std::uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

void sha1_detail::useShaExtensions(bool enable) { compression = selectCompression(enable); }

const char* SHA1::implementation() {
  return compression.load() == sha1_detail::compressShaExtensions ? "x86-sha" : "portable";
}

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  std::memcpy(digest_, initial, sizeof digest_);
  pendingSize_ = 0;
  transforms_ = 0;
}

void SHA1::update(const std::string& s) { update(s.data(), s.size()); }

void SHA1::update(const void* data, unsigned long len) {
  if (data == nullptr || len == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const Compress compress = compression.load(std::memory_order_relaxed);
  if (pendingSize_ > 0) {
    // With 60 bytes pending and 10 given, 4 complete the block and the other 6 go on to the code
    // below.
    const std::size_t take = std::min<std::size_t>(64 - pendingSize_, len);
    std::memcpy(pending_ + pendingSize_, bytes, take);
    pendingSize_ += take;
    bytes += take;
    len -= take;
    if (pendingSize_ < 64) return;
    compress(digest_, pending_, 1);
    ++transforms_;
    pendingSize_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory.
  const std::size_t blocks = len / 64;
  if (blocks > 0) {
    compress(digest_, bytes, blocks);
    transforms_ += blocks;
    bytes += blocks * 64;
    len -= blocks * 64;
  }
  // Fewer than 64 bytes remain and pending_ is empty here, so they fit. pendingSize_ thus stays
  // below 64 between calls, which leaves final() room for its marker byte.
  std::memcpy(pending_, bytes, len);
  pendingSize_ = len;
}

void SHA1::update(std::istream& is) {
  std::vector<char> buffer(1 << 16);
  while (is) {
    is.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = is.gcount();
    // A short last read puts the stream in a failed state but still delivers bytes, so the count
    // decides and not the state.
    if (n <= 0) break;
    update(buffer.data(), static_cast<unsigned long>(n));
  }
}

std::string SHA1::final() {
  // Taken before the padding changes pendingSize_. For "abc" this is (0 * 64 + 3) * 8 = 24.
  const std::uint64_t bits = (transforms_ * 64 + pendingSize_) * 8;
  const Compress compress = compression.load(std::memory_order_relaxed);
  pending_[pendingSize_++] = 0x80;
  // The length needs the last 8 bytes of a block. 55 pending bytes become 56 with the marker and
  // still fit; 56 become 57, so this block is closed with zeros and the length goes into another.
  if (pendingSize_ > 56) {
    std::memset(pending_ + pendingSize_, 0, 64 - pendingSize_);
    compress(digest_, pending_, 1);
    pendingSize_ = 0;
  }
  std::memset(pending_ + pendingSize_, 0, 56 - pendingSize_);
  for (int i = 0; i < 8; ++i) pending_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compress(digest_, pending_, 1);

  unsigned char bytes[20];
  // The digest is written high byte first whatever the machine's byte order: byte 5 is digest_[1]
  // >> 16, the second byte of the second word.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(digest_[i / 4] >> (24 - 8 * (i % 4)));
  reset();
  return util::toHex(bytes, sizeof bytes);
}

std::string SHA1::from_stream(std::istream& is) {
  SHA1 h;
  h.update(is);
  return h.final();
}

std::string SHA1::from_string(const std::string& s) {
  SHA1 h;
  h.update(s);
  return h.final();
}

std::string SHA1::from_file(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file) {
  SHA1 h;
  std::error_code ec;
  brelin::filesystem::file_handle handle = fs.open_regular_file(file, false, ec);
  if (ec) return h.final();
  // Reads of 64 KiB, each hashed while it is still in the processor's cache (bench/README.md).
  std::string buffer;
  while (fs.read_file(handle, buffer, 1 << 16, ec) && !buffer.empty()) {
    h.update(buffer.data(), static_cast<unsigned long>(buffer.size()));
  }
  fs.close_file(handle, ec);
  return h.final();
}

std::string sha1(const std::string& s) { return SHA1::from_string(s); }
