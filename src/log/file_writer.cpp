#include "log/file_writer.h"

namespace logging {

FileWriter::FileWriter(std::FILE* file, bool owned) : file_(file), owned_(owned) {
  // No buffer of the process's own: each write reaches the kernel at once (standard error,
  // which is not owned, has none already).
  if (owned_) std::setvbuf(file_, nullptr, _IONBF, 0);
}

FileWriter::~FileWriter() {
  if (owned_) std::fclose(file_);
}

void FileWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  line_.assign(line);
  line_.push_back('\n');
  std::fwrite(line_.data(), 1, line_.size(), file_);
}

}  // namespace logging
