#include "engine/lzma_stage.h"

#include <algorithm>
#include <vector>

#include "codec/lzma_alone_header.h"

namespace engine {

namespace {

constexpr std::uint64_t largestDictionary = 64u << 20;  // the decoder refuses larger ones
constexpr std::uint64_t smallestDictionary = 4096;
constexpr std::size_t readChunk = 256 * 1024;  // of a file decoded whole

// The decoder's probability tables for these properties, and its output buffer.
std::uint64_t tablesFor(unsigned literalContext, unsigned literalPosition) {
  return 2 * (1846 + (std::uint64_t{0x300} << (literalContext + literalPosition))) + LZMADecoder::outputSize;
}

}  // namespace

std::uint64_t decoderMemoryFor(std::uint64_t contentSize) {
  // The publisher's dictionary: the smallest power of two that holds a quarter of the
  // content, from 64 KiB to 8 MiB. The tables of the usual streams (lc + lp at most 4, as xz
  // and our encoder make them).
  std::uint64_t dictionary = 64u << 10;
  while (dictionary < contentSize / 4 && dictionary < (8u << 20)) dictionary *= 2;
  return std::clamp(std::min(dictionary, contentSize), smallestDictionary, largestDictionary) + tablesFor(4, 0);
}

std::error_code decompressFile(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& from,
                               const brelin::filesystem::path& to, const ExpectedContent& expected, bool executable) {
  VerifiedFile file(fs, to, expected, executable);
  if (!file.create()) return file.error();
  LZMADecoder decoder([&file](std::string_view chunk) { return file.append(chunk.data(), chunk.size()); });
  std::error_code ec;
  brelin::filesystem::file_handle in = fs.open_file(from, "rb", ec);
  if (ec) return ec;
  std::string buffer;
  bool refused = false;
  while (fs.read_file(in, buffer, readChunk, ec) && !buffer.empty()) {
    if (!decoder.write(buffer)) {
      refused = true;
      break;
    }
  }
  std::error_code ignored;
  fs.close_file(in, ignored);
  // A stream that would pass the file's size says so, and a disk that fails is the disk; any
  // other refused or unfinished stream is no_message_available, whatever stopped it.
  if (file.failed() && file.error() != ContentError::different) return file.error();
  if (refused || !decoder.finish()) return std::make_error_code(std::errc::no_message_available);
  if (ec) return ec;
  return file.finish();
}

LzmaStage::LzmaStage(std::shared_ptr<void> owner, const brelin::filesystem::base_filesystem& fs, VerifiedFile& decoded,
                     threadpool::Strand& strand, Stream stream, threadpool::ByteBudget& decoders,
                     std::uint64_t reserved)
    : owner_(std::move(owner)),
      fs_(fs),
      decoded_(decoded),
      strand_(strand),
      stream_(std::move(stream)),
      decoders_(decoders),
      reserved_(reserved),
      part_(fs, stream_.part, stream_.kept),
      decoder_([this](std::string_view chunk) { return decoded_.append(chunk.data(), chunk.size()); }) {}

LzmaStage::~LzmaStage() { release(); }

void LzmaStage::release() {
  closePart();
  decoder_.reset();
  decoders_.give(reserved_);
  reserved_ = 0;
}

void LzmaStage::closePart() { part_.close(); }

bool LzmaStage::start() {
  std::error_code ec;
  switch (part_.open(
      [this](std::uint64_t at, const char* data, std::size_t size) { return feed(at, data, size, false); }, ec)) {
    case StreamPart::Opened::Failed: error_ = ec; return false;
    // Unreadable: the stream comes whole (the caller asked for the rest only, so it fails
    // this attempt and the next starts from nothing).
    case StreamPart::Opened::Unreadable: error_ = std::make_error_code(std::errc::no_message_available); return true;
    case StreamPart::Opened::Resumed:
      if (encoded_ != stream_.kept) error_ = std::make_error_code(std::errc::no_message_available);
      return true;
    default: return true;
  }
}

bool LzmaStage::fitMemory() {
  fitted_ = true;
  const auto header = LzmaAloneHeader::parse(header_);
  if (!header || header->properties >= 9 * 5 * 5) return true;  // the decoder refuses it itself
  std::uint64_t dictionary = header->dictionaryNeeded();
  if (dictionary < header->dictionary) dictionary = std::max(dictionary, smallestDictionary);
  if (dictionary > largestDictionary) return true;  // refused by the decoder
  const unsigned literalContext = header->properties % 9;
  const unsigned literalPosition = (header->properties / 9) % 5;
  const std::uint64_t need = dictionary + tablesFor(literalContext, literalPosition);
  if (need <= reserved_) {
    decoders_.give(reserved_ - need);
    reserved_ = need;
    return true;
  }
  if (!decoders_.tryTake(need - reserved_)) return false;
  reserved_ = need;
  return true;
}

bool LzmaStage::feed(std::uint64_t offset, const char* data, std::size_t size, bool store) {
  if (offset != encoded_ || size > stream_.size - encoded_) {
    if (!error_) error_ = std::make_error_code(std::errc::no_message_available);  // not the stream in order
    return false;
  }
  std::error_code ec;
  if (store && !error_ && !part_.store(offset, data, size, ec)) error_ = ec;
  // The stream is hashed to its end, even once it stopped decoding: the log names its SHA-1.
  encoded_ += size;
  hash_.update(data, static_cast<unsigned long>(size));
  if (error_) return false;
  std::size_t used = 0;
  if (!fitted_) {
    used = std::min(size, LzmaAloneHeader::size - header_.size());
    header_.append(data, used);
    if (header_.size() == LzmaAloneHeader::size && !fitMemory()) {
      error_ = std::make_error_code(std::errc::not_enough_memory);
      return false;
    }
    if (!decoder_.write(data, static_cast<unsigned long>(used))) {
      error_ = decoded_.failed() ? decoded_.error() : std::make_error_code(std::errc::no_message_available);
      return false;
    }
  }
  if (used < size && !decoder_.write(data + used, static_cast<unsigned long>(size - used))) {
    error_ = decoded_.failed() ? decoded_.error() : std::make_error_code(std::errc::no_message_available);
    return false;
  }
  return true;
}

void LzmaStage::piece(std::size_t, std::shared_ptr<Piece> piece) {
  strand_.post(owner_,
               [this, piece = std::move(piece)] { feed(piece->offset, piece->bytes.get(), piece->size, true); });
}

void LzmaStage::after(std::size_t, std::function<void()> then) { strand_.post(owner_, std::move(then)); }

void LzmaStage::startOver() {
  strand_.post(owner_, [this] {
    decoder_.reset();
    hash_.reset();
    header_.clear();
    fitted_ = false;
    encoded_ = 0;
    error_.clear();
    if (!decoded_.restart()) error_ = decoded_.error();
  });
}

std::error_code LzmaStage::finish(std::string& received) {
  received = hash_.final();
  if (error_) return error_;
  if (!decoder_.finish() || encoded_ != stream_.size || received != stream_.sha1) {
    return std::make_error_code(std::errc::no_message_available);
  }
  return {};
}

}  // namespace engine
