// The run's settings: folders, options and message texts, worked out once from the
// argument list, the build configuration and the platform. Building them changes the
// current directory to the application folder and creates the temporary, game data and
// launcher folders. Built on the main thread, then only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/path.h"

enum class UpdateBehaviour : int { Skip = 0, Normal = 1, Repair = 2 };

class Settings {
 public:
  // Appends "--nativeLauncherVersion" and the build number to `arguments`, which the
  // caller keeps alive as long as the settings.
  explicit Settings(std::vector<std::string>& arguments);

  static brelin::filesystem::path getAppDataFolder();
  static std::string getApplicationName();
  // The title of every message box (and of the progress window): "<game> Launcher".
  static std::string getMessageBoxTitle();
  static std::string replaceString(std::string text, const std::string& from, const std::string& to);
  // Whether the settings read an argument as the repair option: it begins with "--repair"
  // in any letter case ("--REPAIR", "--repair=yes").
  static bool isRepairOption(const std::string& argument);
  std::string getStringFromGame(const std::string& text) const;
  // The value of the option at `position`: after its "=", else the next element.
  std::optional<std::string> parseCommandLineArgument(std::size_t position) const;
  // What the Java launcher is given: from the first "--" element on, without "--repair"
  // and "--skipUpdate".
  std::vector<std::string> getJavaArguments() const;
  bool checkValidStartDirectory() const { return startDirectoryError.empty(); }
  bool checkValidApplicationDirectory() const { return applicationDirectoryError.empty(); }

  brelin::filesystem::path applicationDir;
  brelin::filesystem::path workDir;
  brelin::filesystem::path executablePath;
  std::string launcherJarName;
  std::string javaMainClass;
  brelin::filesystem::path launcherDir;
  brelin::filesystem::path javaDir;
  std::string javaFolderName;
  brelin::filesystem::path tmpDir;
  std::optional<brelin::filesystem::path> lockDir;
  bool is64Bit = true;
  UpdateBehaviour updateMode = UpdateBehaviour::Normal;

  std::string downloadFailedMessage;
  std::string downloadNativeLauncherFailedMessage;
  std::string updateGameLauncherFailedMessage;
  std::string downloadRuntimeFailedMessage;
  std::string updateNativeLauncherFailedMessage;
  std::string relaunchFailedMessage;
  std::string updateLauncherFailedMessage;
  std::string updateRuntimeFailedMessage;
  std::string startRuntimeFailedMessage;
  std::string startFailedMessage;
  std::string networkInitFailedMessage;
  std::string startDirectoryError;
  std::string applicationDirectoryError;
  std::string messageBoxTitle;

  std::vector<std::string>& arguments;

 private:
  std::size_t appendedAt_ = 0;  // where "--nativeLauncherVersion" was appended
};
