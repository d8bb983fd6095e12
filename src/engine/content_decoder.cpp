/*
 * Decodes LZMA files on disk and checks the result as it is written. decode() puts a job in a list
 * sorted by download size and returns a future; the worker threads each take the first job whose
 * dictionary memory is free, run decompressFile() on it and fulfil the future. mutex_ guards the
 * list and the memory counts, and is not held while a job decodes. Without threads, decode() does
 * the work itself before it returns.
 */
#include "engine/content_decoder.h"

#include <algorithm>

#include "codec/lzma_alone_header.h"
#include "codec/lzma_decoder.h"
#include "platform/platform.h"
#include "util/processors.h"

using brelin::filesystem::path;

namespace engine {

namespace {

// Threads at once, and the dictionary memory the large streams may hold together; a small
// dictionary always fits, so small contents never wait behind large ones (together at most
// maxThreads MiB).
constexpr unsigned maxThreads = 8;
constexpr std::uint64_t dictionaryBudget = 32u << 20;
constexpr std::uint64_t smallDictionary = 1u << 20;

// Large reads: a staged content is read once, start to end.
constexpr std::size_t readChunk = 256 * 1024;

// What a decoder of that stream allocates.
std::uint64_t dictionaryNeed(const brelin::filesystem::base_filesystem& fs, const path& encoded) {
  std::error_code ec;
  brelin::filesystem::file_handle in = fs.open_file(encoded, "rb", ec);
  // A file that cannot be opened needs 0 bytes, so its job counts as small and is not held back;
  // the error comes out when the job runs.
  if (ec) return 0;
  std::string bytes;
  fs.read_file(in, bytes, LzmaAloneHeader::size, ec);
  std::error_code ignored;
  fs.close_file(in, ignored);
  const auto header = LzmaAloneHeader::parse(bytes);
  return header ? header->dictionaryNeeded() : 0;
}

class ContentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "content"; }
  std::string message(int value) const override {
    switch (static_cast<ContentError>(value)) {
      case ContentError::longer: return "the content decodes to more bytes than the release states";
      case ContentError::different: return "the content decodes to other bytes than the release states";
    }
    return "unknown content error";
  }
};

}  // namespace

const std::error_category& contentCategory() {
  static const ContentCategory category;
  return category;
}

std::error_code make_error_code(ContentError e) { return {static_cast<int>(e), contentCategory()}; }

bool ContentCheck::add(std::string_view bytes) {
  // Written as a subtraction because count_ stays within the size, whereas a sum could wrap when
  // the size is anySize.
  if (refused_ || bytes.size() > expected_.size - count_) {
    refused_ = true;
    return false;
  }
  count_ += bytes.size();
  hash_.update(bytes.data(), static_cast<unsigned long>(bytes.size()));
  return true;
}

std::error_code ContentCheck::finish() {
  if (refused_) return ContentError::longer;
  const bool sizeMatches = expected_.size == ExpectedContent::anySize || count_ == expected_.size;
  if (!sizeMatches || hash_.final() != expected_.sha1) return ContentError::different;
  return {};
}

void ContentCheck::reset() {
  hash_.reset();
  count_ = 0;
  refused_ = false;
}

std::error_code decompressFile(const brelin::filesystem::base_filesystem& fs, const path& from, const path& to,
                               const ExpectedContent& expected, bool executable) {
  std::error_code ec;
  brelin::filesystem::file_handle out = fs.create_file(to, executable, ec);
  if (ec) return ec;
  std::error_code sinkError;
  ContentCheck check(expected);
  // Returning false stops the decoder; sinkError then tells a refused size or a failed write from
  // a damaged stream.
  LZMADecoder decoder([&](std::string_view chunk) {
    if (!check.add(chunk)) {
      sinkError = ContentError::longer;
      return false;
    }
    fs.write_file(out, chunk.data(), chunk.size(), sinkError);
    return !sinkError;
  });
  // `to` exists by now, so a missing `from` leaves an empty file behind, which run() removes.
  brelin::filesystem::file_handle in = fs.open_file(from, "rb", ec);
  if (ec) {
    std::error_code ignored;
    fs.close_file(out, ignored);
    return ec;
  }
  std::string buffer;
  for (;;) {
    if (!fs.read_file(in, buffer, readChunk, ec) || buffer.empty()) break;
    if (!decoder.write(buffer)) {
      ec = sinkError ? sinkError : std::make_error_code(std::errc::no_message_available);
      break;
    }
  }
  // A stream that would pass the file's size says so; any other refused or unfinished
  // stream is no_message_available, whatever stopped it.
  if (sinkError == ContentError::longer) {
    ec = sinkError;
  } else if (!decoder.finish()) {
    ec = std::make_error_code(std::errc::no_message_available);
  } else if (!ec) {
    // Size and SHA-1 are judged only for a stream that ended properly and was read without error.
    ec = check.finish();
  }
  std::error_code ignored;
  fs.close_file(in, ignored);
  std::error_code closeError;
  fs.close_file(out, closeError);
  return ec ? ec : closeError;
}

// Jobs still listed are destroyed with their promises, so get() on their futures throws
// std::future_error (broken_promise).
ContentDecoder::~ContentDecoder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::error_code ContentDecoder::run(const Job& job) const {
  const std::error_code ec = decompressFile(fs_, job.encoded, job.decoded, job.expected, job.executable);
  std::error_code ignored;
  fs_.remove(ec ? job.decoded : job.encoded, ignored);
  return ec;
}

void ContentDecoder::startThreads() {
  started_ = true;
  // 0 processors give 1 thread and 12 give 8. started_ is already set, so a failed start is not
  // tried again.
  const unsigned count = std::clamp(utils::usableProcessors(), 1u, maxThreads);
  try {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: then each content is decoded when it is asked for.
  }
}

void ContentDecoder::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto job = jobs_.end();
    changed_.wait(lock, [&] {
      // The list is sorted, so the first match is the longest download allowed to start. With 24
      // MiB in use, a need of 16 MiB waits (40 is over 32) and one of 8 MiB starts; a need of 64
      // MiB starts once running_ is 0.
      job = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
        return j.need <= smallDictionary || running_ == 0 || memoryInUse_ + j.need <= dictionaryBudget;
      });
      return stopping_ || job != jobs_.end();
    });
    if (stopping_) return;
    Job taken = std::move(*job);
    jobs_.erase(job);
    // Small jobs count neither as memory nor in running_, so they do not keep an oversized job
    // from starting.
    const std::uint64_t counted = taken.need <= smallDictionary ? 0 : taken.need;
    memoryInUse_ += counted;
    running_ += counted > 0 ? 1 : 0;
    lock.unlock();
    taken.done.set_value(run(taken));
    lock.lock();
    memoryInUse_ -= counted;
    running_ -= counted > 0 ? 1 : 0;
    // The memory given back may let several waiting jobs start, so all the threads look again.
    changed_.notify_all();
  }
}

std::shared_future<std::error_code> ContentDecoder::decode(const path& encoded, std::uint64_t size, const path& decoded,
                                                           const ExpectedContent& expected, bool executable) {
  // started_ and threads_ are used here without the lock, which is why one thread only may call
  // decode().
  if (!started_) startThreads();
  Job job{encoded, decoded, expected, executable, size, dictionaryNeed(fs_, encoded), {}};
  std::shared_future<std::error_code> result = job.done.get_future().share();
  if (threads_.empty()) {
    job.done.set_value(run(job));
    return result;
  }
  {
    std::lock_guard lock(mutex_);
    // Equal sizes keep their order of arrival: a new 5 among 9, 5, 2 goes just before the 2.
    const auto later = std::find_if(jobs_.begin(), jobs_.end(), [size](const Job& j) { return j.size < size; });
    jobs_.insert(later, std::move(job));
  }
  changed_.notify_all();
  return result;
}

}  // namespace engine
