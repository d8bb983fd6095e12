// The process-wide log system. Every finished line goes to the current handler under one
// mutex, so lines never interleave. Until a destination is chosen, lines are buffered; the
// first destination receives the buffer in order. Any thread may log.
// The log system's mutex is always the innermost lock of the program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::filesystem {
class base_filesystem;
class path;
}  // namespace brelin::filesystem

namespace logging {

using LogHandler = std::function<void(std::string_view)>;

class LogSystem {
 public:
  LogSystem() = default;
  LogSystem(const LogSystem&) = delete;
  LogSystem& operator=(const LogSystem&) = delete;

  // Installs the handler and replays the buffered lines into it.
  void setHandler(LogHandler handler);
  void output(std::string_view line);

 private:
  std::mutex mutex_;
  LogHandler handler_;
};

// Shared ownership of one LogSystem; a new handle starts a new system that buffers.
// Destroying a handle marks the process's logging as gone: later lines are dropped.
class LogHandle {
 public:
  LogHandle();
  LogHandle(const LogHandle&) = default;
  LogHandle& operator=(const LogHandle&) = default;
  ~LogHandle();

  LogSystem* operator->() const { return system_.get(); }
  explicit operator bool() const { return system_ != nullptr; }

 private:
  std::shared_ptr<LogSystem> system_;
};

// Process-wide state, constructed at static initialisation in this order.
extern LogHandle logSystem;
extern std::vector<std::string> logBuffer;  // guarded by the LogSystem mutex
extern LogHandler defaultLogHandler;
extern std::atomic<bool> isDefault;
extern std::atomic<bool> isAlive;

// Opens the log file (creating its folder) and makes it the destination: every line is in
// the file when the statement that wrote it ends (FileWriter). Append continues the file;
// otherwise it is emptied. A file that cannot be used (a link, a pipe, another user's) is
// left alone, and the lines go to standard error.
void open(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& file, bool append);
// Makes the process's log write into the given handle's system.
void open(LogHandle& handle);
// The process's handle itself, for handing to a plug-in.
LogHandle* share();
bool isOpen();
void setLogHandler(LogHandler handler);
void resetLogHandler();

}  // namespace logging
