/*
 * Sets up a run and records its surroundings. commonSetup builds the settings and sends them line
 * by line through configLine, which feeds the log and the breadcrumbs in one go. The relaunch
 * count from the environment decides in openRunLog whether the old log is moved aside or
 * continued.
 */
#include "app/common.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <iostream>

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "log/log_system.h"
#include "platform/platform.h"
#include "platform/proxy_information.h"
#include "report/streams.h"

namespace {

template <typename Value>
void configLine(const char* label, const Value& value) {
  // The log line is streamed into the breadcrumb first, then label and value into the result, so
  // one chain serves both. File and line are those of this helper, not of its caller.
  sentry::logBreadCrumb(sentry::details::Severity::Info, __FILE__, __LINE__, sentry::details::Category::Config,
                        "default")
      << logging::log(logging::Severity::Info, __FILE__, __LINE__) << label << value;
}

}  // namespace

Settings commonSetup(std::vector<std::string>& arguments) {
  std::setlocale(LC_ALL, "");
  Settings settings(arguments);
  printRuntimeInfo(settings);
  return settings;
}

int relaunchCount() {
  // An unset variable gives 0, and so does text that doesn't start with a number, as atoi returns
  // 0 for it: both count as the first process of a start.
  const char* value = std::getenv(relaunchCountVariable);
  return value != nullptr ? std::atoi(value) : 0;
}

void openRunLog(const brelin::filesystem::path& file) {
  const brelin::filesystem::posix_filesystem fs;
  const bool continuing = relaunchCount() > 0;
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link, a folder or a missing file is
  // left where it is.
  if (!continuing && !file.components.empty() &&
      fs.symlink_status(file, ec).type == brelin::filesystem::file_type::regular) {
    std::string name = file.components.back();
    // Only a .txt ending is dropped: run.log would become run.log.previous.txt.
    if (name.ends_with(".txt")) name.resize(name.size() - 4);
    fs.rename(file, file.parent_path() / (name + ".previous.txt"), ec);
  }
  // This has to follow the rename, or the new log would be the one moved aside. A failed rename
  // does not keep the log from being opened.
  logging::open(fs, file, continuing);
}

bool asksForVersion(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--version") != arguments.end();
}

void printVersion(const std::string& program) {
  std::cout << program << " " << BuildConfig.version << "\ncommit " << BuildConfig.commitId << "\nbuilt "
            << BuildConfig.buildTime << std::endl;
}

void printRuntimeInfo(const Settings& settings) {
  configLine("Native Launcher Version: ", BuildConfig.version);
  configLine("Operating System: ", brelin::platform::getOSFriendlyName());
  configLine("Application Data directory: ", Settings::getAppDataFolder());
  configLine("Executable Path: ", settings.executablePath);
  configLine("App Directory dir: ", settings.applicationDir);
  configLine("Game data directory: ", settings.workDir);
  configLine("Launcher dir: ", settings.launcherDir);
  configLine("Java dir: ", settings.javaDir);
  configLine("TmpDir dir: ", settings.tmpDir);
  configLine("x64: ", settings.is64Bit ? "true" : "false");
  printProxyInformation();
}

void printProxyInformation() {
  // Only the presence of each setting is logged, with an empty value; the URL, the proxy and the
  // bypass list stay out of the log. The tests are independent, so several lines can appear, or
  // none.
  const ProxyInformation& proxy = ProxyInformation::instance;
  if (!proxy.autoConfigUrl.empty()) configLine("Auto configured proxy is used", "");
  if (!proxy.manualProxy.empty()) configLine("Specified proxy is used", "");
  if (!proxy.bypassList.empty()) configLine("A Proxy bypass list is used ", "");
}
