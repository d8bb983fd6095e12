#include "log/log_system.h"

#include <memory>
#include <mutex>

#include "fs/filesystem.h"
#include "fs/path.h"
#include "log/file_writer.h"
#include "log/log_stream.h"

namespace logging {

// Keep these definitions together and in this order: their construction order is the
// declaration order within this file.
LogHandle logSystem;
std::vector<std::string> logBuffer;
LogHandler defaultLogHandler;
std::atomic<bool> isDefault{true};
std::atomic<bool> isAlive{true};

void LogSystem::setHandler(LogHandler handler) {
  std::lock_guard lock(mutex_);
  handler_.swap(handler);
  if (handler_) {
    // The buffer is taken out first: a buffering handler (a new handle's) appends to it.
    std::vector<std::string> buffered;
    buffered.swap(logBuffer);
    for (const std::string& line : buffered) handler_(line);
  }
}

void LogSystem::output(std::string_view line) {
  if (!isAlive.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // Without any handler (only after resetLogHandler before any open) lines are kept.
  if (handler_) {
    handler_(line);
  } else {
    logBuffer.emplace_back(line);
  }
}

LogHandle::LogHandle() : system_(std::make_shared<LogSystem>()) {
  system_->setHandler([](std::string_view line) { logBuffer.emplace_back(line); });
}

LogHandle::~LogHandle() { isAlive = false; }

void open(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file, bool append) {
  std::error_code ec;
  fs.recursive_mkdir(file.parent_path(), ec);

  // Only a regular file of ours: a pipe there would block the start for ever, a link would
  // write where it leads. What cannot be used is left alone, and the lines go to standard
  // error instead, so that they are not lost.
  brelin::filesystem::file_handle handle = fs.open_log_file(file, append, ec);
  auto writer = handle ? std::make_shared<FileWriter>(handle.file, true) : std::make_shared<FileWriter>(stderr, false);
  defaultLogHandler = [writer](std::string_view line) { writer->write(line); };
  logSystem->setHandler(defaultLogHandler);
  isDefault = false;
  if (!handle) {
    log(Severity::Warning, __FILE__, __LINE__)
        << "The log file " << file << " cannot be used (" << brelin::filesystem::describe_refusal(ec)
        << "); this run logs to standard error.";
  }
}

void open(LogHandle& handle) {
  logSystem = handle;
  isDefault = false;
}

LogHandle* share() { return &logSystem; }

bool isOpen() { return !isDefault; }

void setLogHandler(LogHandler handler) {
  logSystem->setHandler(std::move(handler));
  isDefault = false;
}

void resetLogHandler() { logSystem->setHandler(defaultLogHandler); }

}  // namespace logging
