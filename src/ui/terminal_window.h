// The progress window on a terminal: one line on standard error with title, status (or,
// while downloading, the figures of the download) and a progress bar, redrawn in place when
// standard error is a terminal (lines printed through platform::printLine meanwhile go
// above it); plain lines (one per title or status change) otherwise. Any thread may report
// progress.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/output_line.h"
#include "ui/transfer_figures.h"
#include "window/window.h"

class TerminalWindow : public Window, private brelin::platform::TerminalLine {
 public:
  explicit TerminalWindow(std::FILE* out = stderr);
  ~TerminalWindow() override;

  void setProgress(double percent) override;
  void setTitle(std::string title) override;
  void setStatus(std::string status) override;
  void show() override;
  void setIndeterminate(bool indeterminate) override;
  void setTransferred(std::int64_t done, std::int64_t total) override;
  void close() override;

 private:
  void clearLine() override;
  void redrawLine() override;
  void draw(bool force);

  std::FILE* out_;
  bool interactive_;
  std::mutex mutex_;
  bool shown_ = false;
  std::string title_;
  std::string status_;
  double progress_ = 0;
  bool indeterminate_ = false;
  int spinner_ = 0;
  int lastDrawnPercent_ = -1;
  ui::TransferMeter meter_;
  std::string figures_;
};
