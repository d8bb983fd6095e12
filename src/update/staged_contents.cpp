#include "update/staged_contents.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "update/download_pipeline.h"

using brelin::filesystem::path;
using tessel::update_operation;

namespace {

// Decoders at once, and the dictionary memory the large ones may hold together; a small
// dictionary always fits, so small contents never wait behind large ones (together at most
// maxDecoders MiB).
constexpr unsigned maxDecoders = 8;
constexpr std::uint64_t dictionaryBudget = 32u << 20;
constexpr std::uint64_t smallDictionary = 1u << 20;

path decodedPath(const path& encoded) { return path::fromAbstractPath(encoded.toAbstractPath() + ".decoded"); }

// What a decoder of that stream allocates: the dictionary its header names, no larger than
// the size it states.
std::uint64_t dictionaryNeed(const brelin::filesystem::base_filesystem& fs, const path& encoded) {
  std::error_code ec;
  brelin::filesystem::file_handle in = fs.open_file(encoded, "rb", ec);
  if (ec) return 0;
  std::string header;
  fs.read_file(in, header, 13, ec);
  std::error_code ignored;
  fs.close_file(in, ignored);
  if (header.size() < 13) return 0;
  std::uint64_t dictionary = 0;
  std::uint64_t size = 0;
  for (int i = 0; i < 4; ++i) dictionary |= std::uint64_t{static_cast<unsigned char>(header[1 + i])} << (8 * i);
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{static_cast<unsigned char>(header[5 + i])} << (8 * i);
  return size == ~std::uint64_t{0} ? dictionary : std::min(dictionary, size);
}

// Decodes into "<destination>.tmp" and renames, so the destination only ever holds a
// whole file.
void decodeInto(const brelin::filesystem::base_filesystem& fs, const path& from, const path& to, bool executable,
                std::error_code& ec) {
  const path temporary = path::fromAbstractPath(to.toAbstractPath() + ".tmp");
  ec = decompressFile(fs, from, temporary);
  if (!ec) fs.set_executable(temporary, executable, ec);
  if (!ec) fs.rename(temporary, to, ec);
  if (ec) {
    std::error_code ignored;
    fs.remove(temporary, ignored);
  }
}

}  // namespace

StagedContents::StagedContents(const brelin::filesystem::base_filesystem& fs, const tessel::update_solution& solution)
    : fs_(fs), solution_(solution), operationContent_(solution.operations.size(), none) {
  bool anyLzma = false;
  std::unordered_map<std::string, std::size_t> byPath;
  for (const tessel::download_operation& d : solution.downloads) {
    Content content;
    content.staged = d.destination;
    content.size = d.size;
    content.lzma = d.compression == tessel::CompressionType::Lzma;
    anyLzma = anyLzma || content.lzma;
    byPath.emplace(d.destination.toAbstractPath(), contents_.size());
    contents_.push_back(std::move(content));
  }
  for (std::size_t i = 0; i < solution.operations.size(); ++i) {
    const update_operation& op = solution.operations[i];
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    if (const auto c = byPath.find(op.source.toAbstractPath()); c != byPath.end()) {
      operationContent_[i] = c->second;
      contents_[c->second].lastUse = i;
    }
  }
  if (!anyLzma) return;
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, maxDecoders);
  try {
    for (unsigned i = 0; i < count; ++i) decoders_.emplace_back([this] { decoder(); });
  } catch (const std::system_error&) {
    // Fewer decoders, or none: then each content is decoded at its operation.
  }
}

StagedContents::~StagedContents() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : decoders_) t.join();
}

std::error_code StagedContents::decode(const path& encoded) const {
  const path decoded = decodedPath(encoded);
  const std::error_code ec = decompressFile(fs_, encoded, decoded);
  std::error_code ignored;
  fs_.remove(ec ? decoded : encoded, ignored);
  return ec;
}

void StagedContents::decoder() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto job = jobs_.end();
    changed_.wait(lock, [&] {
      job = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const Job& j) { return j.need <= smallDictionary || running_ == 0 || memoryInUse_ + j.need <= dictionaryBudget; });
      return stopping_ || job != jobs_.end();
    });
    if (stopping_) return;
    Job taken = std::move(*job);
    jobs_.erase(job);
    const std::uint64_t counted = taken.need <= smallDictionary ? 0 : taken.need;
    memoryInUse_ += counted;
    running_ += counted > 0 ? 1 : 0;
    lock.unlock();
    taken.done.set_value(decode(taken.encoded));
    lock.lock();
    memoryInUse_ -= counted;
    running_ -= counted > 0 ? 1 : 0;
    changed_.notify_all();
  }
}

std::shared_future<std::error_code> StagedContents::startDecoding(const path& encoded, std::uint64_t size) {
  Job job{encoded, size, dictionaryNeed(fs_, encoded), {}};
  std::shared_future<std::error_code> result = job.done.get_future().share();
  if (decoders_.empty()) {
    job.done.set_value(decode(encoded));
    return result;
  }
  {
    std::lock_guard lock(mutex_);
    const auto later = std::find_if(jobs_.begin(), jobs_.end(), [size](const Job& j) { return j.size < size; });
    jobs_.insert(later, std::move(job));
  }
  changed_.notify_all();
  return result;
}

void StagedContents::downloaded(std::size_t download) {
  Content& content = contents_.at(download);
  if (content.lzma && !content.decoded.valid()) content.decoded = startDecoding(content.staged, content.size);
}

void StagedContents::place(std::size_t operation, const path& destination, std::error_code& ec) {
  const update_operation& op = solution_.operations.at(operation);
  const bool decompress = op.type == update_operation::Decompress;
  const std::size_t index = operationContent_.at(operation);
  if (index == none) {  // not downloaded by this update: taken as it is, never moved
    if (decompress) {
      decodeInto(fs_, op.source, destination, op.executable, ec);
    } else {
      fs_.copy_file(op.source, destination, op.executable, ec);
    }
    return;
  }
  Content& content = contents_[index];
  path from = op.source;
  if (decompress) {
    // Not started by its download (a failed pass): decoded here, ahead of the queue.
    if (!content.decoded.valid()) content.decoded = startDecoding(op.source, ~std::uint64_t{0});
    ec = content.decoded.get();
    if (ec) return;
    from = decodedPath(op.source);
  }
  if (operation == content.lastUse) {
    if (fs_.set_executable(from, op.executable, ec) && fs_.rename(from, destination, ec)) return;
    // Across filesystems (a staging folder on tmpfs, say) the last use copies too.
    if (ec != std::errc::cross_device_link) return;
    ec.clear();
  }
  fs_.copy_file(from, destination, op.executable, ec);
}
