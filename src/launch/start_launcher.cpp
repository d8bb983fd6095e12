#include "launch/start_launcher.h"

#include <list>
#include <sstream>

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "launch/credits.h"
#include "launch/launcher_plugin.h"
#include "log/log_stream.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/proxy_information.h"
#include "report/streams.h"

using brelin::filesystem::path;
using sentry::details::Category;
using sentry::details::Severity;

bool StartLibrary(Settings& settings, int argc, char** argv) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  const path workDir = fs.absolute_path(settings.workDir, ec);
  if (ec) {
    REPORT_EVENT << "Could not determine absolute path for GameDataDirectory!";
    return false;
  }
  const path javaExecutable = fs.absolute_path(settings.javaDir / brelin::platform::getJavaExecutablePath(), ec);
  if (ec) {
    REPORT_EVENT << "Could not determine absolute path for the JRE executable!";
    return false;
  }
  const path componentDir = fs.absolute_path(settings.launcherDir, ec);
  if (ec) {
    REPORT_EVENT << "Could not determine absolute path for the core launcher component!";
    return false;
  }
  const path library = componentDir / "liblauncher.so";

  sentry::logBreadCrumb(Severity::Info, __FILE__, __LINE__, Category::Startup, "default")
      << logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Starting " << library << " with "
      << javaExecutable;

  int code = 0;
  {
    LauncherPlugin plugin(library, LauncherPlugin::Blockvale);
    if (plugin.status() != LoadStatus::Loaded) {
      std::ostringstream text;
      text << "Couldn't load launcher core from " << library << ": " << loadStatusName(plugin.status());
      sentry::logBreadCrumb(Severity::Error, __FILE__, __LINE__, Category::Startup, "default")
          << logging::log(logging::Severity::Error, __FILE__, __LINE__) << text.str();
      brelin::platform::showMessageBox(text.str(), settings.messageBoxTitle, brelin::platform::MessageLevel::Error);
      return false;
    }
    sentry::logBreadCrumb(Severity::Info, __FILE__, __LINE__, Category::Startup, "default")
        << logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Running launcher!";
    if (logging::isOpen()) plugin.SetLogger(logging::share());
    plugin.SetBootstrapVersionInfo(BuildConfig.version, BuildConfig.commitId, BuildConfig.buildTime);
    plugin.SetBootstrapLicenseInfo(getSerializedCredits());
    plugin.SetUpdateManifestURL(BuildConfig.manifestUrl);
    const std::string lock = settings.lockDir ? settings.lockDir->toUnixyPath() : std::string();
    code = plugin.RunLauncher(workDir.toUnixyPath(), javaExecutable.toUnixyPath(), lock, argc, argv);
  }
  sentry::logBreadCrumb(Severity::Info, __FILE__, __LINE__, Category::Shutdown, "default")
      << logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Launcher ended with " << code;
  return true;
}

bool StartJar(Settings& settings) {
  std::list<std::string> arguments{"-cp", (settings.launcherDir / settings.launcherJarName).toUnixyPath(),
                                   settings.javaMainClass};
  // From here on the entries follow the main class, so java passes them to that class and does not
  // read them as its own options.
  if (brelin::platform::getOSFriendlyName().find("Windows 10") != std::string::npos) arguments.push_back("--winTen");
  const ProxyInformation& proxy = ProxyInformation::instance;
  // Host and port count only as a pair: host "h" with port "8080" adds four entries, while a host
  // alone adds none.
  if (!proxy.host.empty() && !proxy.port.empty()) {
    arguments.insert(arguments.end(), {"--proxyHost", proxy.host, "--proxyPort", proxy.port});
  }
  for (const std::string& a : settings.getJavaArguments()) arguments.push_back(a);
  File java(File(settings.javaDir), brelin::platform::getJavaExecutablePath());
  return java.launchApplication(arguments, settings.workDir.toUnixyPath(), true);
}
