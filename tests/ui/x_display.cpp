/*
 * Runs an Xvfb server, and openbox when asked, as child processes, and questions them by running
 * command-line X tools and reading their text output. The constructor leaves name_ filled only
 * when everything asked for is up, and the other methods need that name to reach the server. They
 * go through tool(), which sets DISPLAY for the one command, while the waiting ones repeat a
 * question through poll(). The destructor ends the children. paintedBox() needs no display, just a
 * screenshot file.
 */
#include "x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace uitest {

namespace {

// Empty lines are dropped, so a tool that prints nothing gives an empty vector; the window counts
// and property() rely on that.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

// A failure at any step returns early with name_ empty instead of throwing, so callers check ok()
// before using the display.
XDisplay::XDisplay(bool windowManager) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  // Xvfb writes its display number to the descriptor once it takes connections; the empty
  // screen is black, so that a screenshot shows what was painted.
  std::vector<std::string> args{
      "Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
      "-br",  "-noreset"};
  // posix_spawnp takes writable char pointers ended by a null; they point into args, which must
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server inherits the write end and the parent closes its own copy after the spawn, so a
  // server that dies early shows up as end of file here, not as a full wait.
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (error != 0) {
    ::close(ready[0]);
    return;
  }
  // Stored before the wait, so that the destructor ends the server even when it never reports a
  // number.
  pid_ = pid;
  std::string number;
  // The 20 s limit applies to each byte, not to the whole number. The loop calls ::poll, since
  // plain poll would name the class's own template.
  pollfd waiting{ready[0], POLLIN, 0};
  char c = 0;
  while (::poll(&waiting, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  // Digits without the closing newline mean that the server ended or stalled midway, and the
  // number may be cut short.
  if (number.empty() || c != '\n') return;
  name_ = ":" + number;
  if (!windowManager) return;
  std::vector<std::string> wmArgs{"openbox", "--sm-disable"};
  std::vector<char*> wmArgv;
  for (std::string& a : wmArgs) wmArgv.push_back(a.data());
  wmArgv.push_back(nullptr);
  // The window manager gets this process's environment with DISPLAY replaced, not added twice, so
  // that it cannot join the desktop the tests were started from.
  std::vector<std::string> env{"DISPLAY=" + name_};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t wm = -1;
  const int spawned = posix_spawnp(&wm, "openbox", &quiet, nullptr, wmArgv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    name_.clear();
    return;
  }
  windowManager_ = wm;
  // A window manager that manages the screen says so on the root window.
  const std::optional<bool> managing = poll<bool>(std::chrono::seconds(20), [this]() -> std::optional<bool> {
    // Until a window manager has set this property, xprop prints a message without "window id",
    // and the question is asked again.
    for (const std::string& line : tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})) {
      if (line.find("window id") != std::string::npos) return true;
    }
    return std::nullopt;
  });
  if (!managing) name_.clear();
}

XDisplay::~XDisplay() {
  // The window manager goes first, while its server still runs. The check for a positive pid
  // matters: kill() with -1 would signal every process the user may signal. waitpid() then reaps
  // the child.
  if (windowManager_ > 0) {
    ::kill(windowManager_, SIGTERM);
    int ignored = 0;
    ::waitpid(windowManager_, &ignored, 0);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
}

std::vector<std::string> XDisplay::tool(std::vector<std::string> argv, int* status) const {
  // Going through env keeps DISPLAY out of this process's own environment.
  argv.insert(argv.begin(), {"env", "DISPLAY=" + name_});
  const testsupport::CommandResult result = testsupport::runCommand(argv);
  if (status != nullptr) *status = result.status;
  return lines(result.output);
}

std::vector<std::string> XDisplay::windows(const std::string& title) const {
  // xdotool matches a regular expression anywhere in the name; the anchors keep out windows whose
  // longer title merely contains this one.
  return tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
}

template <class T>
std::optional<T> XDisplay::poll(std::chrono::milliseconds patience, const std::function<std::optional<T>()>& found) {
  // The question comes before the deadline check, so it is asked at least once, even with zero
  // patience. A slow answer can overrun the deadline, as found() is not interrupted.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (std::optional<T> answer = found()) return answer;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::vector<std::string>> XDisplay::waitForWindows(const std::string& title, std::size_t count,
                                                                 std::chrono::milliseconds patience) const {
  return poll<std::vector<std::string>>(patience, [&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> found = windows(title);
    if (found.size() >= count) return found;
    return std::nullopt;
  });
}

std::optional<std::string> XDisplay::waitForDialog(const std::string& title, std::chrono::milliseconds patience) const {
  return poll<std::string>(patience, [&]() -> std::optional<std::string> {
    for (const std::string& w : windows(title)) {
      if (isDialog(w)) return w;
    }
    return std::nullopt;
  });
}

std::optional<Box> XDisplay::geometry(const std::string& window) const {
  Box box;
  // Counts the fields filled, so that a window that has gone, or output cut short, gives nullopt
  // and not a box with zeros in it.
  int found = 0;
  for (const std::string& line : tool({"xdotool", "getwindowgeometry", "--shell", window})) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // "WIDTH=400" splits at index 5 into the key WIDTH and the value 400. Keys outside the four
    // below, such as WINDOW and SCREEN, are passed over.
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    for (auto [name, field] : {std::pair{"X", &box.x}, {"Y", &box.y}, {"WIDTH", &box.width}, {"HEIGHT", &box.height}}) {
      if (key == name) {
        *field = value;
        ++found;
      }
    }
  }
  return found == 4 ? std::optional<Box>(box) : std::nullopt;
}

bool XDisplay::isDialog(const std::string& window) const {
  // The property may list several types, so the dialog type is looked for anywhere in the line. A
  // window without the property counts as no dialog.
  for (const std::string& line : tool({"xprop", "-id", window, "_NET_WM_WINDOW_TYPE"})) {
    if (line.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) return true;
  }
  return false;
}

bool XDisplay::pressKey(const std::string& window, const std::string& key) const {
  int status = -1;
  // The key goes to whichever window has the focus, so --sync first waits until the focus has
  // really moved.
  tool({"xdotool", "windowfocus", "--sync", window, "key", key}, &status);
  return status == 0;
}

bool XDisplay::screenshot(const std::string& file) const {
  int status = -1;
  tool({"import", "-window", "root", file}, &status);
  return status == 0;
}

bool XDisplay::screenshotWindow(const std::string& window, const std::string& file) const {
  int status = -1;
  tool({"import", "-frame", "-window", window, file}, &status);
  return status == 0;
}

std::string XDisplay::property(const std::string& window, const std::string& name) const {
  // xprop reports a missing property in words on its normal output, so the text is checked. Just
  // the first line is returned: for an icon that is the heading, not the picture.
  const std::vector<std::string> lines = tool({"xprop", "-id", window, name});
  if (lines.empty() || lines.front().find("not found") != std::string::npos ||
      lines.front().find("no such atom") != std::string::npos) {
    return {};
  }
  return lines.front();
}

bool XDisplay::closeWindow(const std::string& window) const {
  int status = -1;
  // With -i the argument is a window id; without it wmctrl would look for a title.
  tool({"wmctrl", "-i", "-c", window}, &status);
  return status == 0;
}

std::optional<Box> paintedBox(const std::string& file) {
  // "%@" is the bounding box of what differs from the border colour: WxH+X+Y.
  const testsupport::CommandResult result = testsupport::runCommand({"convert", file, "-format", "%@", "info:"});
  // "400x120+312+324" becomes width 400, height 120, x 312, y 324: the size comes first, unlike
  // the order of the fields in Box.
  Box box;
  if (result.status != 0 ||
      std::sscanf(result.output.c_str(), "%dx%d+%d+%d", &box.width, &box.height, &box.x, &box.y) != 4) {
    return std::nullopt;
  }
  // An empty screen gives a 1x1 box at 0,0 or the whole screen, depending on the version.
  if (box.width <= 1 || box.height <= 1) return std::nullopt;
  return box;
}

}  // namespace uitest
