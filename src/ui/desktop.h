// The desktop of the process: one thread that owns GTK and runs its main loop, opened the
// first time a window or a message box needs it. Other threads never touch GTK; they post
// tasks to this thread. Without a display (or when GTK cannot open it) there is no desktop
// and callers use their terminal forms.
#pragma once

#include <functional>
#include <thread>

typedef struct _GtkWindow GtkWindow;

namespace ui {

class Desktop {
 public:
  // The desktop, opened at the first call; nullptr when there is none. An unusable display
  // is given up on after `openTimeout` so that a display that never answers cannot hang the
  // program. Thread-safe.
  static Desktop* open();

  // Runs `task` on the desktop thread, after the tasks posted before it.
  void post(std::function<void()> task);
  // As post, and waits until `task` has run.
  void runAndWait(std::function<void()> task);
  // Runs `task` on the desktop thread after `milliseconds`.
  void postAfter(unsigned milliseconds, std::function<void()> task);

  // The window message boxes are shown in front of, or nullptr. Desktop thread only.
  void setDialogParent(GtkWindow* window) { dialogParent_ = window; }
  GtkWindow* dialogParent() const { return dialogParent_; }

  // Stops the main loop and joins the desktop thread; a later open() returns nullptr.
  // Called at the end of main, on the main thread.
  static void shutdown();

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

 private:
  explicit Desktop(std::thread::id thread) : thread_(thread) {}

  const std::thread::id thread_;
  GtkWindow* dialogParent_ = nullptr;
};

// Makes the program's message boxes desktop dialogs while it lives: installs the desktop
// presenter on construction, and on destruction removes it and shuts the desktop down.
// One per program, made at the start of main.
class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;
};

}  // namespace ui
