/*
 * Shows progress as one line rewritten in place on a terminal, or prints a line per title and
 * status change elsewhere. The setters store the new state under the mutex and then call draw(),
 * which relies on that lock being held and does nothing before show() or after close().
 */
#include "ui/terminal_window.h"

#include <unistd.h>

#include <algorithm>

TerminalWindow::TerminalWindow(std::FILE* out) : out_(out), interactive_(::isatty(::fileno(out)) == 1) {}

TerminalWindow::~TerminalWindow() { close(); }

void TerminalWindow::show() {
  // clearLine() and redrawLine() lock mutex_ themselves and it is not recursive, so the
  // registration is made without holding it.
  if (interactive_) brelin::platform::setTerminalLine(this);
  std::lock_guard lock(mutex_);
  shown_ = true;
}

void TerminalWindow::setTitle(std::string title) {
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
  // The figures belong to the download before; as draw() prefers them to the status, they would
  // hide the new one.
  meter_.reset();
  figures_.clear();
  if (!interactive_ && shown_) std::fprintf(out_, "%s\n", title_.c_str());
  draw(true);
}

void TerminalWindow::setStatus(std::string status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
  meter_.reset();
  figures_.clear();
  if (!interactive_ && shown_ && !status_.empty()) std::fprintf(out_, "  %s\n", status_.c_str());
  draw(true);
}

void TerminalWindow::setProgress(double percent) {
  std::lock_guard lock(mutex_);
  progress_ = std::clamp(percent, 0.0, 100.0);
  draw(false);
}

void TerminalWindow::setIndeterminate(bool indeterminate) {
  std::lock_guard lock(mutex_);
  indeterminate_ = indeterminate;
  draw(false);
}

void TerminalWindow::setTransferred(std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mutex_);
  if (auto text = meter_.update(done, total, ui::TransferMeter::Clock::now())) {
    figures_ = std::move(*text);
    draw(true);
  }
}

void TerminalWindow::close() {
  brelin::platform::unsetTerminalLine(this);
  std::lock_guard lock(mutex_);
  if (shown_ && interactive_) std::fprintf(out_, "\n");
  std::fflush(out_);
  shown_ = false;
}

void TerminalWindow::clearLine() {
  std::lock_guard lock(mutex_);
  if (shown_ && interactive_) std::fprintf(out_, "\r\033[K");
}

void TerminalWindow::redrawLine() {
  std::lock_guard lock(mutex_);
  draw(true);
}

void TerminalWindow::draw(bool force) {
  if (!shown_ || !interactive_) return;
  const int percent = static_cast<int>(progress_);
  // Thousands of progress reports a second become one redraw per percent.
  if (!force && !indeterminate_ && percent == lastDrawnPercent_) return;
  lastDrawnPercent_ = percent;
  constexpr int width = 30;
  std::string bar(width, ' ');
  if (indeterminate_) {
    // The mark moves one cell per draw and starts over after 30.
    bar[static_cast<std::size_t>(spinner_++ % width)] = '#';
  } else {
    // Integer division rounds down: 50 percent fills 15 of 30 cells, 99 fills 29, and only 100
    // fills the bar.
    std::fill(bar.begin(), bar.begin() + percent * width / 100, '#');
  }
  // A status over 40 bytes keeps its first 37 plus "...", 40 again; the figures are never cut.
  std::string status = !figures_.empty() ? figures_ : status_.size() > 40 ? status_.substr(0, 37) + "..." : status_;
  std::fprintf(out_, "\r\033[K%s [%s] %3d%% %s", title_.c_str(), bar.c_str(), indeterminate_ ? 0 : percent,
               status.c_str());
  std::fflush(out_);
}
