// An X server of the test's own (Xvfb on a display number it picks itself), with a window
// manager (openbox) when asked, and what the tests ask of it through the standard X tools:
// windows by title, their size, kind and properties, key presses, the window manager's close
// button, and screenshots with the part of the screen that was painted.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace uitest {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

class XDisplay {
 public:
  // Starts the server and waits until it takes connections (and the window manager until
  // it manages the screen).
  explicit XDisplay(bool windowManager = false);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

  // The visible windows titled exactly `title`, once there are at least `count` (nullopt
  // when there are not within `patience`).
  std::optional<std::vector<std::string>> waitForWindows(const std::string& title, std::size_t count,
                                                         std::chrono::milliseconds patience) const;
  std::vector<std::string> windows(const std::string& title) const;
  // The first visible dialog titled exactly `title`, once there is one within `patience`.
  std::optional<std::string> waitForDialog(const std::string& title, std::chrono::milliseconds patience) const;
  std::optional<Box> geometry(const std::string& window) const;
  bool isDialog(const std::string& window) const;
  // Gives the window the keyboard focus and presses a key (an X key name such as "Return").
  bool pressKey(const std::string& window, const std::string& key) const;
  // The whole screen as a PNG.
  bool screenshot(const std::string& file) const;
  // A window with its frame, as a PNG.
  bool screenshotWindow(const std::string& window, const std::string& file) const;
  // What xprop says of a property of the window ("" when it has none).
  std::string property(const std::string& window, const std::string& name) const;
  // Asks the window manager to close the window, as its close button does.
  bool closeWindow(const std::string& window) const;

 private:
  // Asks `found` every 20 ms until it answers or `patience` ends.
  template <class T>
  static std::optional<T> poll(std::chrono::milliseconds patience, const std::function<std::optional<T>()>& found);
  std::vector<std::string> tool(std::vector<std::string> argv, int* status = nullptr) const;

  int pid_ = -1;
  int windowManager_ = -1;
  std::string name_;
};

// The smallest box holding every pixel of a screenshot that is not the black of the empty
// screen; nullopt when nothing was painted.
std::optional<Box> paintedBox(const std::string& file);

}  // namespace uitest
