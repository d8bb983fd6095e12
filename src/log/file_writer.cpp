#include "log/file_writer.h"

#include <chrono>
#include <system_error>

namespace logging {

namespace {
constexpr auto gatherTime = std::chrono::milliseconds(2);
constexpr std::size_t batchSize = 64 * 1024;
}  // namespace

FileWriter::FileWriter(std::FILE* file, bool owned) : file_(file), owned_(owned) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: write() writes itself.
  }
}

FileWriter::~FileWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    added_.notify_one();
    batchDue_.notify_one();
    thread_.join();
  }
  if (owned_) std::fclose(file_);
}

void FileWriter::write(std::string_view line) {
  if (!thread_.joinable()) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
    return;
  }
  bool first = false;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    first = pending_.empty();
    pending_.append(line);
    pending_.push_back('\n');
    ++addedCount_;
    full = pending_.size() >= batchSize && pending_.size() - line.size() - 1 < batchSize;
  }
  if (first) added_.notify_one();  // the writer waits for a batch to begin, not for every line
  if (full) batchDue_.notify_one();
}

void FileWriter::flush() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t target = addedCount_;
  batchDue_.notify_one();  // no need to gather any longer
  written_.wait(lock, [&] { return writtenCount_ >= target; });
}

void FileWriter::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    added_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is written
    // A batch gathers for a moment: a burst of lines becomes one write.
    if (!stopping_) batchDue_.wait_for(lock, gatherTime, [&] { return stopping_ || pending_.size() >= batchSize; });
    batch.swap(pending_);
    const std::uint64_t count = addedCount_;
    lock.unlock();
    std::fwrite(batch.data(), 1, batch.size(), file_);
    std::fflush(file_);
    batch.clear();
    lock.lock();
    writtenCount_ = count;
    written_.notify_all();
  }
}

}  // namespace logging
