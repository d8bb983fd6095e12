#include "platform/output_line.h"

#include <unistd.h>

#include <iostream>
#include <mutex>

namespace brelin::platform {

namespace {

struct Lines {
  std::mutex mutex;
  TerminalLine* drawn = nullptr;
};

Lines& lines() {
  static Lines* const instance = new Lines;  // lines may be printed from threads at exit
  return *instance;
}

}  // namespace

void printLine(Stream stream, const std::string& text) {
  Lines& l = lines();
  std::lock_guard lock(l.mutex);
  // Standard output shares the screen with the progress line only when it is a terminal.
  TerminalLine* const drawn = stream == Stream::Error || ::isatty(STDOUT_FILENO) == 1 ? l.drawn : nullptr;
  if (drawn != nullptr) drawn->clearLine();
  std::ostream& out = stream == Stream::Error ? std::cerr : std::cout;
  out << text << '\n' << std::flush;
  if (drawn != nullptr) drawn->redrawLine();
}

void setTerminalLine(TerminalLine* line) {
  Lines& l = lines();
  std::lock_guard lock(l.mutex);
  l.drawn = line;
}

void unsetTerminalLine(const TerminalLine* line) {
  Lines& l = lines();
  std::lock_guard lock(l.mutex);
  if (l.drawn == line) l.drawn = nullptr;
}

}  // namespace brelin::platform
