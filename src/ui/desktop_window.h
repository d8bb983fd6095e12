// The progress window of the updater: a GTK window (title, headline, status, progress bar,
// the figures of a download, and Cancel while the update may be cancelled) when a desktop
// opens at the first show(), the terminal form otherwise. Calls from any thread only record
// the latest state; the desktop thread draws it at most once per frame, so thousands of
// progress reports a second cost a lock each.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "ui/terminal_window.h"
#include "window/window.h"

namespace ui {

class DesktopWindow : public Window {
 public:
  // `windowTitle` is the title bar's text; `terminal` receives the terminal form.
  explicit DesktopWindow(std::string windowTitle, std::FILE* terminal = stderr);
  // Closes the window. Destroy it before the desktop is shut down.
  ~DesktopWindow() override;
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  void setProgress(double percent) override;
  void setTitle(std::string title) override;
  void setStatus(std::string status) override;
  void show() override;
  void setIndeterminate(bool indeterminate) override;
  void setTransferred(std::int64_t done, std::int64_t total) override;
  // Cancel, and the close button, call the handler on the desktop thread.
  void setCancelHandler(std::function<void()> cancel) override;
  // As the player's Cancel, from any thread (Ctrl-C on the terminal); nothing while no
  // handler is set, or once the handler was called.
  void requestCancel();
  // Returns once the window is gone from the screen.
  void close() override;

  struct Shared;  // what the desktop thread's tasks keep alive

 private:
  std::shared_ptr<Shared> shared_;
  TerminalWindow terminal_;
};

}  // namespace ui
