// The lines a program writes on standard output (the product manifest in use, "OK" after an
// update) and the message boxes of its terminal form, while a progress line may be drawn in
// place on the terminal: that line is cleared before and drawn again after, so that neither
// lands inside the other ("92% Updating...OK"). Any thread.
#pragma once

#include <string>

namespace brelin::platform {

// A line drawn in place on standard error. Both calls come under the lock of printLine.
class TerminalLine {
 public:
  virtual ~TerminalLine() = default;
  virtual void clearLine() = 0;
  virtual void redrawLine() = 0;
};

enum class Stream { Output, Error };
// Writes `text` and a line break on the stream, flushed.
void printLine(Stream stream, const std::string& text);
// The line to clear around printed lines, until it is unset. Neither call may be made while
// holding a lock that the line's clearLine or redrawLine takes.
void setTerminalLine(TerminalLine* line);
void unsetTerminalLine(const TerminalLine* line);

}  // namespace brelin::platform
