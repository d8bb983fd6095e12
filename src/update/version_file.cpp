/*
 * Reads, replaces, tests and removes the small file that tells which version a component folder
 * holds. Writing goes through a temporary file in the same folder that is renamed over the old one
 * as the last step, so a reader finds either the old name or the new one. Testing for an installed
 * version is a read that starts from an empty string, which relies on a failed read leaving that
 * string alone.
 */
#include "update/version_file.h"

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"

using brelin::filesystem::path;

void readComponentVersionFile(const path& file, std::string& version) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  brelin::filesystem::file_handle handle = fs.open_file(file, "rb", ec);
  if (ec) {
    REPORT_CRUMB(Update, Info) << "Error opening: " << file << ", Error message: " << ec.message();
    return;
  }
  std::string text;
  // The handle is closed before `ok` is looked at, so both outcomes release it; `ignored` keeps
  // the close from overwriting the read's error in `ec`.
  const bool ok = fs.read_file(handle, text, 128, ec);
  std::error_code ignored;
  fs.close_file(handle, ignored);
  if (!ok) {
    REPORT_CRUMB(Update, Info) << "Error reading component version from: " << file << ", Error message: " << ec.message();
    return;
  }
  // The bytes are taken as they stand: a line break at the end of the file becomes part of the
  // version.
  version = text;
}

bool writeComponentVersionFile(const brelin::filesystem::base_filesystem& fs, const path& folder,
                               const std::string& version) {
  const path versionFile = folder / versionFileName;
  const path temporary = folder / (std::string(versionFileName) + ".tmp");
  std::error_code ec;
  brelin::filesystem::file_handle handle = fs.create_file(temporary, false, ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Error opening: " << versionFile << ", Error message: " << ec.message();
    return false;
  }
  std::error_code ignored;
  if (!fs.write_file(handle, version, ec)) {
    REPORT_CRUMB(Update, Error) << "Error writing component version to: " << versionFile << ", Error message: " << ec.message();
    fs.close_file(handle, ignored);
    fs.remove(temporary, ignored);
    return false;
  }
  // Closing can still report a failed write, so it must succeed before the rename puts the new
  // file in place.
  if (!fs.close_file(handle, ec)) {
    REPORT_CRUMB(Update, Error) << "Error closing: " << versionFile << ", Error message: " << ec.message();
    fs.remove(temporary, ignored);
    return false;
  }
  if (!fs.rename(temporary, versionFile, ec)) {
    REPORT_CRUMB(Update, Error) << "Error writing component version to: " << versionFile << ", Error message: " << ec.message();
    fs.remove(temporary, ignored);
    return false;
  }
  return true;
}

bool hasInstalledVersion(const path& folder) {
  std::error_code ec;
  const path absolute = brelin::filesystem::posix_filesystem().absolute_path(folder, ec);
  std::string version;
  // When the path cannot be resolved, `version` stays empty and the answer is false.
  if (!ec) readComponentVersionFile(absolute / versionFileName, version);
  return !version.empty();
}

bool invalidateVersionFile(const path& folder, const char* name) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  const path abs = fs.absolute_path(folder, ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Couldn't find absolute path to " << name << " component: " << ec.message();
    return false;
  }
  const bool removed = fs.remove(abs / versionFileName, ec);
  if (ec) {
    REPORT_CRUMB(Update, Error) << "Couldn't remove " << name << " component .version: " << ec.message();
    return false;
  }
  // False without a log line means that nothing was removed though no error was reported.
  return removed;
}
