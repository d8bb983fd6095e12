#include "log/file_writer.h"

#include <system_error>

namespace logging {

FileWriter::FileWriter(const std::string& file, bool append)
    : stream_(file, append ? std::ios::app : std::ios::trunc) {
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
    thread_.join();
  }
}

void FileWriter::write(std::string_view line) {
  if (!thread_.joinable()) {
    std::lock_guard lock(mutex_);
    stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream_.put('\n');
    stream_.flush();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.append(line);
    pending_.push_back('\n');
    ++addedCount_;
  }
  added_.notify_one();
}

void FileWriter::flush() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t target = addedCount_;
  written_.wait(lock, [&] { return writtenCount_ >= target; });
}

void FileWriter::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    added_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and everything is written
    batch.swap(pending_);
    const std::uint64_t count = addedCount_;
    lock.unlock();
    stream_.write(batch.data(), static_cast<std::streamsize>(batch.size()));
    stream_.flush();
    batch.clear();
    lock.lock();
    writtenCount_ = count;
    written_.notify_all();
  }
}

}  // namespace logging
