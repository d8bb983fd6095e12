// A component's version file: ".version" directly in its folder, holding exactly the version
// name of the installed release, and beside it ".release-manifest", the SHA-1 of the
// release manifest it was installed from (a version published again with other contents
// has the same name and another release manifest). Read at the update decision, written
// with an update's files, removed to make the next run reinstall. Problems are logged,
// never thrown.
#pragma once

#include <string>

#include "engine/install_record.h"
#include "engine/update_entry.h"
#include "fs/filesystem.h"

namespace update {

inline constexpr const char* versionFileName = ".version";
inline constexpr const char* releaseManifestFileName = ".release-manifest";

// Reads at most the first 128 bytes of a regular file of ours (never through a link, never
// waiting on a pipe); `version` is unchanged when the file cannot be read.
void readComponentVersionFile(const brelin::filesystem::path& file, std::string& version);
// The recorded SHA-1 of the installed release manifest, 40 lower-case hexadecimal digits;
// empty when `folder` holds no such record (a version installed by an older build).
std::string readInstalledReleaseManifest(const brelin::filesystem::path& folder);
// Replaces `folder`'s version file with one holding exactly `version`, and first, when
// `releaseManifestSha1` is given, the record of its release manifest; each with replace_file,
// so that a power cut leaves the old one or the new one, on the disk. `ec` tells why it failed.
bool writeComponentVersionFile(const brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& folder,
                               const std::string& version, const std::string& releaseManifestSha1, std::error_code& ec);
// What an update of `entry` records with its files: the version file and, first, the record
// of its release manifest.
engine::InstallRecord versionRecordOf(const engine::UpdateEntry& entry);
// Removes the version file of the component folder (`name` names it in the log).
bool invalidateVersionFile(const brelin::filesystem::path& folder, const char* name);
// Whether the folder holds a complete installed version: its version file, replaced only
// together with the files of a finished update, names one.
bool hasInstalledVersion(const brelin::filesystem::path& folder);

}  // namespace update
