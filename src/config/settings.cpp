/*
 * Works out the folders, update mode and message texts of a run, nearly all of it in the
 * constructor. That appends the version pair to the caller's own list, scans the list for options,
 * enters the application folder, then fills in and creates the folders that no option named.
 * workDir must be settled before launcherDir and javaDir, which are built from it. Trouble with
 * the application or game data folder is kept as an error text for the caller to check.
 * getJavaArguments() later filters the same list, so the appended pair reaches the Java launcher
 * too.
 */
#include "config/settings.h"

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "platform/platform.h"
#include "util/escape.h"
#include "util/strings.h"

using brelin::filesystem::path;

namespace {

constexpr const char* gameName = "Blockvale";

// Both sides are lowered and only the beginning is compared, so "--WORKDIR=/x" and
// "--workDirectory=/x" both count as "--workDir".
bool startsWithCaseInsensitive(const std::string& text, const std::string& prefix) {
  return util::startsWith(util::toLower(text), util::toLower(prefix));
}

}  // namespace

bool Settings::isRepairOption(const std::string& argument) { return startsWithCaseInsensitive(argument, "--repair"); }

Settings::Settings(std::vector<std::string>& args)
    : executablePath(brelin::platform::getApplicationExecutableName(args)),
      launcherJarName("launcher.jar"),
      arguments(args) {
  // Must be read before the two additions: with 3 arguments given it is 3, the index of the first
  // appended element. parseCommandLineArgument() uses it in the loop below.
  appendedAt_ = arguments.size();
  arguments.push_back("--nativeLauncherVersion");
  arguments.push_back(BuildConfig.version);

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Without a value the target stays as it was, so the defaults further down still apply. When
    // an option is repeated, the last one with a value wins.
    auto pathValue = [&](path& target) {
      if (const auto value = parseCommandLineArgument(i)) {
        target = path::fromUnixyPath(*value);
        return true;
      }
      return false;
    };
    if (startsWithCaseInsensitive(a, "--workDir")) {
      pathValue(workDir);
    } else if (startsWithCaseInsensitive(a, "--tmpDir")) {
      pathValue(tmpDir);
    } else if (startsWithCaseInsensitive(a, "--lockDir")) {
      if (const auto value = parseCommandLineArgument(i)) lockDir = path::fromUnixyPath(*value);
    } else if (startsWithCaseInsensitive(a, "--skipUpdate")) {
      updateMode = UpdateBehaviour::Skip;
    } else if (isRepairOption(a)) {
      // Skipping wins over repairing in either order: "--skipUpdate" sets its mode
      // unconditionally, while this leaves that mode alone.
      if (updateMode != UpdateBehaviour::Skip) updateMode = UpdateBehaviour::Repair;
    } else if (startsWithCaseInsensitive(a, "--launcherComponentDir")) {
      // Naming the launcher folder also turns updating off, but only when a value was found.
      if (pathValue(launcherDir)) updateMode = UpdateBehaviour::Skip;
    }
  }

  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  applicationDir = brelin::platform::getApplicationDir(arguments);
  if (!fs.chdir(applicationDir, ec)) {
    applicationDirectoryError = "Cannot access application directory \"" +
                                util::escapeControl(applicationDir.toUnixyPath()) +
                                "\". Error message: " + ec.message();
  }

  is64Bit = brelin::platform::is64Compatible();
  javaFolderName = is64Bit ? "jre-x64" : "jre-x86";

  if (workDir.empty()) workDir = brelin::platform::getAppDataFolder(BuildConfig.productName);
  // An existing directory is accepted as it is; anything else must be created successfully, or the
  // run is marked as having no valid start folder.
  if (fs.status(workDir, ec).type != brelin::filesystem::file_type::directory && !fs.recursive_mkdir(workDir, ec)) {
    // The folder comes from the command line: its text is shown escaped.
    startDirectoryError = "Cannot start Blockvale in \"" + util::escapeControl(workDir.toUnixyPath()) +
                          "\": the specified path is not a valid directory.";
    if (ec) startDirectoryError += " Error message: \"" + ec.message() + "\"";
  }

  if (launcherDir.empty()) launcherDir = workDir / "launcher";
  javaDir = workDir / "runtime" / javaFolderName;
  // Downloads are staged in the player's cache folder, a folder of the player's alone, and on
  // the disk of the game data in the usual case; the shared temporary folder only when there
  // is no home.
  const bool privateTmpDir = tmpDir.empty();
  if (tmpDir.empty()) {
    if (const auto cache = brelin::platform::getCacheFolder(BuildConfig.productName)) {
      tmpDir = *cache;
    } else {
      tmpDir = fs.temp_directory_path(ec) / "BlockvaleLauncher";
      ec.clear();
    }
  }
  // Only the default folder is made here, and only when nothing has its name yet; one given with
  // "--tmpDir" is left to the loop below. This has to come before that loop, which passes no mode
  // and would create the folder without the private one. The parent is made first because the mode
  // is meant for the last folder alone.
  if (privateTmpDir && fs.symlink_details(tmpDir, ec).type == brelin::filesystem::file_type::not_found && !ec) {
    std::error_code ignored;
    fs.recursive_mkdir(tmpDir.parent_path(), ignored);
    fs.create_directory(tmpDir, brelin::filesystem::private_directory_mode, ignored);
  }
  // Failures are dropped here; for workDir the check above has already recorded one.
  for (const path* folder : {&tmpDir, &workDir, &launcherDir}) {
    std::error_code ignored;
    fs.recursive_mkdir(*folder, ignored);
  }
  javaMainClass = BuildConfig.javaMainClass;

  downloadFailedMessage = getStringFromGame("Unable to download <game>. Please try again later.");
  downloadNativeLauncherFailedMessage = getStringFromGame("Unable to download the <game> Native Launcher");
  updateGameLauncherFailedMessage = getStringFromGame("Unable to update the <game> Game Launcher");
  downloadRuntimeFailedMessage = getStringFromGame("Unable to download the <game> Runtime Environment");
  updateNativeLauncherFailedMessage = getStringFromGame("Unable to update the <game> Native Launcher");
  relaunchFailedMessage = getStringFromGame("Unable to relaunch the Blockvale bootstrap");
  updateLauncherFailedMessage = getStringFromGame("Unable to update the <game> Game Launcher");
  updateRuntimeFailedMessage = getStringFromGame("Unable to update the <game> Runtime Environment");
  startRuntimeFailedMessage = getStringFromGame(
      "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
      "reinstall <game>.");
  startFailedMessage = getStringFromGame(
      "Unable to start <game>, if you are running from a dmg, please drag to Applications and try again");
  networkInitFailedMessage = getStringFromGame("Unable to initialize the network library.");
  messageBoxTitle = getMessageBoxTitle();
}

path Settings::getAppDataFolder() { return brelin::platform::getAppDataFolder(BuildConfig.productName); }

std::string Settings::getApplicationName() {
  return brelin::platform::shouldUseJar() ? "Legacy Java launcher" : "Blockvale launcher";
}

std::string Settings::replaceString(std::string text, const std::string& from, const std::string& to) {
  // An empty text is found at every position, so the loop below would not end.
  if (from.empty()) return text;
  // The search goes on after the inserted text, which is therefore not searched again: replacing
  // "a" by "aa" in "a" gives "aa" and stops, as the next search starts at 2.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Settings::getStringFromGame(const std::string& text) const {
  return replaceString(text, "<game>", gameName);
}

std::string Settings::getMessageBoxTitle() { return replaceString("<game> Launcher", "<game>", gameName); }

std::optional<std::string> Settings::parseCommandLineArgument(std::size_t position) const {
  // A position past the end of the list throws std::out_of_range.
  const std::string& element = arguments.at(position);
  // The first "=" divides the element, so "--workDir=/a=b" gives "/a=b". With nothing after the
  // sign the value is an empty string, which is not the same as no value.
  if (const std::size_t eq = element.find('='); eq != std::string::npos) return element.substr(eq + 1);
  // The elements appended for the Java launcher are nobody's value: "--workDir" given last
  // would otherwise name a folder "--nativeLauncherVersion".
  if (position + 1 < arguments.size() && position + 1 != appendedAt_) return arguments[position + 1];
  return std::nullopt;
}

std::vector<std::string> Settings::getJavaArguments() const {
  std::vector<std::string> out;
  bool started = false;
  for (const std::string& a : arguments) {
    // Elements before the first "--" one, such as a program name, are dropped. After it plain
    // elements pass as well, since they may be values: "app --repair --workDir /x" becomes
    // "--workDir /x" followed by the version pair.
    if (!started && a.rfind("--", 0) != 0) continue;
    started = true;
    // Only these exact spellings are left out, so an element such as "--repair=yes" is passed on.
    if (a == "--repair" || a == "--skipUpdate") continue;
    out.push_back(a);
  }
  return out;
}
