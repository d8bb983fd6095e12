/*
 * Reads, writes and removes the small files in a component's folder that say which version is
 * installed and which release manifest it came from. Writers replace each file whole, with the
 * manifest record ahead of the version file, and readers treat an unreadable file as nothing
 * installed. versionRecordOf bundles the same reads and writes into an InstallRecord for one
 * update entry.
 */
#include "update/version_file.h"

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "util/strings.h"

using brelin::filesystem::path;

namespace update {

// Leaves `version` untouched on any failure, so callers pass an empty string and take empty as "no
// version". The text is taken as it stands, without trimming: a trailing newline would make it
// differ from the version name it is compared with.
void readComponentVersionFile(const path& file, std::string& version) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  // Only a regular file of ours: a pipe there would block the start for ever.
  brelin::filesystem::file_handle handle = fs.open_regular_file(file, true, ec);
  if (ec) {
    REPORT_CRUMB(Update, Info) << "Error opening: " << file
                               << ", Error message: " << brelin::filesystem::describe_refusal(ec);
    return;
  }
  std::string text;
  const bool ok = fs.read_file(handle, text, 128, ec);
  // A separate code, so that closing the file cannot overwrite the read error that is logged
  // below.
  std::error_code ignored;
  fs.close_file(handle, ignored);
  if (!ok) {
    REPORT_CRUMB(Update, Info) << "Error reading component version from: " << file
                               << ", Error message: " << ec.message();
    return;
  }
  version = text;
}

namespace {

// Replaces folder / name with a file holding exactly `text` (replace_file: a power cut leaves
// the old one or the new one, on the disk).
bool replaceSmallFile(const brelin::filesystem::base_filesystem& fs, const path& folder, const std::string& name,
                      const std::string& text, std::error_code& ec) {
  const path file = folder / name;
  // The temporary file lies in the same folder, so it is on the same filesystem as the file it
  // replaces.
  if (fs.replace_file(file, folder / (name + ".tmp"), text, ec)) return true;
  REPORT_CRUMB(Update, Error) << "Error writing component version to: " << file << ", Error message: " << ec.message();
  return false;
}

// Accepts lower case only, which matches the writer: it lowers the hash before storing it.
bool isSha1(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool writeComponentVersionFile(const brelin::filesystem::base_filesystem& fs, const path& folder,
                               const std::string& version, const std::string& releaseManifestSha1,
                               std::error_code& ec) {
  // The record first: a version file names a complete installation only with its record.
  if (!releaseManifestSha1.empty() &&
      !replaceSmallFile(fs, folder, releaseManifestFileName, util::toLower(releaseManifestSha1), ec)) {
    return false;
  }
  // Reached only when the record was written or none was given. If the record fails, the old
  // version file stays as it was.
  return replaceSmallFile(fs, folder, versionFileName, version, ec);
}

// Gives the recorded hash, or an empty string when it is missing, unreadable or malformed. A
// missing record is an ordinary case and is not logged.
std::string readInstalledReleaseManifest(const path& folder) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  const path file = folder / releaseManifestFileName;
  // As the version file: only a regular file of ours, and no more than a SHA-1 in it.
  const std::string text = fs.read_regular_file(file, 40, true, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    REPORT_CRUMB(Update, Info) << "Not using the record " << file << ": " << brelin::filesystem::describe_refusal(ec);
  }
  return !ec && isSha1(text) ? text : std::string();  // none recorded
}

engine::InstallRecord versionRecordOf(const engine::UpdateEntry& entry) {
  engine::InstallRecord record;
  record.files = {path::fromAbstractPath(versionFileName), path::fromAbstractPath(releaseManifestFileName)};
  // Both lambdas hold their own copy of the entry, so the record can outlive the argument.
  record.current = [entry](const path& folder) {
    std::string installed;
    readComponentVersionFile(folder / versionFileName, installed);
    // The same version name with another manifest does not count as current, so a release rebuilt
    // under an unchanged name is noticed.
    return installed == entry.versionName &&
           util::compareNoCase(readInstalledReleaseManifest(folder), entry.releaseManifestSha1);
  };
  record.write = [entry](const brelin::filesystem::base_filesystem& fs, const path& folder, std::error_code& ec) {
    return writeComponentVersionFile(fs, folder, entry.versionName, entry.releaseManifestSha1, ec);
  };
  // In the same order as record.files: the version first, then the hash in the lower case that is
  // written to disk.
  record.contents = {entry.versionName, util::toLower(entry.releaseManifestSha1)};
  return record;
}

// A folder whose absolute path cannot be found counts as not installed, like one with a missing or
// empty version file.
bool hasInstalledVersion(const path& folder) {
  std::error_code ec;
  const path absolute = brelin::filesystem::posix_filesystem().absolute_path(folder, ec);
  std::string version;
  if (!ec) readComponentVersionFile(absolute / versionFileName, version);
  return !version.empty();
}

// Makes the component count as not installed by removing its version file alone; its other files
// stay. True means that a file was removed, while false covers both a logged error and a removal
// that found nothing to do.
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
  return removed;
}

}  // namespace update
