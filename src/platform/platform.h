// The program's seam to the operating system, apart from file access (fs), networking (net)
// and library loading (launch): where the application and its data live, which system this
// is, message boxes, and the fixed facts of this platform build. Linux implementation.
// All functions run on the calling thread; showMessageBox on the main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/path.h"
#include "platform/bundle.h"

namespace brelin::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; "." when neither is set.
filesystem::path getAppDataRootPath();
// getAppDataRootPath() / name; the empty path (the current folder) when there is no root.
filesystem::path getAppDataFolder(const std::string& name);

// Where the user's programs keep what can be made again (downloads): $XDG_CACHE_HOME, else
// $HOME/.cache, joined with `name`; none when neither is set (a relative $XDG_CACHE_HOME
// counts as not set).
std::optional<filesystem::path> getCacheFolder(const std::string& name);

// The value after an exact "--nativeExecutable", else the running executable, resolved.
filesystem::path getApplicationExecutableName(const std::vector<std::string>& arguments);
// The running program's bundle, or none when it is not inside one.
std::optional<filesystem::path> getMainBundlePath();
// The value after an exact "--nativeStartupPath", else <bundle>/Contents; outside a bundle
// the executable's own folder.
filesystem::path getApplicationDir(const std::vector<std::string>& arguments);

bool is64Compatible();
// "Linux " and the distribution's PRETTY_NAME (the kernel release when it has none).
std::string getOSFriendlyName();
// The kernel release.
std::string getOSVersion();
// The machine name, such as "x86_64".
std::string getOSArchitecture();
// The Java executable inside a runtime folder: "bin/java".
filesystem::path getJavaExecutablePath();

// A warning, or an error where the run cannot go on; what it shows on the desktop.
enum class MessageLevel { Warning, Error };
// A message with one "OK" button; returns when it is dismissed. It is shown by the
// presenter the program installed; without one, or when the presenter cannot show it
// (no desktop), the title and text go to standard error. Both forms write them to the log.
void showMessageBox(std::string text, std::string title, MessageLevel level = MessageLevel::Warning);
// Shows a message box and returns true once it is dismissed, or returns false at once
// when it cannot be shown.
using MessageBoxPresenter = bool (*)(const std::string& text, const std::string& title, MessageLevel level);
// Installs the presenter (nullptr: the terminal form only). Called on the main thread
// before the first message box.
void setMessageBoxPresenter(MessageBoxPresenter presenter);

// name "/" version "(" OS friendly name "; " OS version "; " architecture ")".
std::string getUserAgent(const std::string& name, const std::string& version);

constexpr bool isWindows() { return false; }
constexpr bool isOSX() { return false; }
constexpr bool isLinux() { return true; }
constexpr bool shouldUseJar() { return false; }
int getPID();
// The user the program acts as: the owner of what it creates.
unsigned effectiveUserId();

// Buffers of 4 MiB and more (LZMA dictionaries) are mapped on their own and go back to the
// system when freed, instead of staying with the heap of the thread that used them. For
// programs that decode on several threads; called once at start.
void returnLargeBuffersToTheSystem();

}  // namespace brelin::platform
