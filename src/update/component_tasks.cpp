#include "update/component_tasks.h"

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "update/tessel_update.h"

using brelin::filesystem::path;

namespace {

void prepare(Window& window, const std::string& title) {
  window.show();
  window.setProgress(0.0);
  window.setTitle(title);
  window.setStatus("");
}

std::function<void(double)> progressOf(Window& window) {
  return [&window](double p) {
    if (p < 0) {
      window.setIndeterminate(true);
      return;
    }
    window.setIndeterminate(false);
    window.setProgress(p);
  };
}

std::function<void(const std::string&)> statusOf(Window& window) {
  return [&window](const std::string& text) { window.setStatus(text); };
}

}  // namespace

std::optional<path> bootstrapFolder(const Settings& settings) {
  const path& app = settings.applicationDir;
  if (app.components.size() < 2 || app.components.back() != "Contents") return std::nullopt;
  return app.parent_path();
}

bool UpdateBootstrap(brelin::net::NetQueue& queue, const UpdateEntry& entry, Window& window, Settings& settings) {
  prepare(window, "Updating launcher bootstrap...");
  const auto folder = bootstrapFolder(settings);
  if (!folder) {
    // Guessing a folder could overwrite whatever surrounds a loose executable.
    REPORT_CRUMB(Update, Error) << "The bootstrap is not inside an application bundle (" << settings.applicationDir
                           << "), so it cannot update itself.";
    return false;
  }
  return tesselUpdate(queue, entry, *folder, settings.tmpDir / "TesselStaging", progressOf(window), statusOf(window));
}

bool UpdateTesselComponent(brelin::net::NetQueue& queue, const UpdateEntry& entry, const std::string& displayName,
                           const path& folder, const path& stagingFolder, Window& window) {
  prepare(window, "Updating " + displayName + "...");
  REPORT_CRUMB(Update, Info) << "Tessel update in folder " << folder << " from source " << entry.releaseManifestUrl
                       << " to version " << entry.versionName << " will run now.";
  if (!tesselUpdate(queue, entry, folder, stagingFolder, progressOf(window), statusOf(window))) return false;

  const path versionFile = folder / ".version";
  REPORT_CRUMB(Update, Info) << "Tessel update succeeded, writing version file to: " << versionFile << " !";
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  brelin::filesystem::file_handle handle = fs.open_file(versionFile, "wb", ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Error opening: " << versionFile << ", Error message: " << ec.message();
    return false;
  }
  if (!fs.write_file(handle, entry.versionName, ec)) {
    REPORT_CRUMB(Update, Error) << "Error writing component version to: " << versionFile << ", Error message: " << ec.message();
    std::error_code ignored;
    fs.close_file(handle, ignored);
    return false;
  }
  if (!fs.close_file(handle, ec)) {
    REPORT_CRUMB(Update, Error) << "Error closing: " << versionFile << ", Error message: " << ec.message();
    return false;
  }
  return true;
}
