// The progress window the update tasks drive. setProgress, setIndeterminate and
// setTransferred may arrive from the net queue's worker thread as well as the driver's; the
// others only from the driver's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Window {
 public:
  virtual ~Window() = default;
  virtual void close() {}
  virtual void setProgress(double percent) = 0;
  virtual void setTitle(std::string title) = 0;
  virtual void setStatus(std::string status) = 0;
  virtual void show() = 0;
  virtual void setIndeterminate(bool indeterminate) = 0;
  // The bytes of the running downloads received so far and expected in all, shown as
  // figures beside the progress until the next title or status.
  virtual void setTransferred(std::int64_t /*done*/, std::int64_t /*total*/) {}
  // While a handler is set, the player may stop the update: the window offers it (a Cancel
  // button, and its close button asks the same) and calls the handler once when the player
  // does, on a thread of the window's; nullptr withdraws the offer. Driver's thread.
  virtual void setCancelHandler(std::function<void()> /*cancel*/) {}
};
