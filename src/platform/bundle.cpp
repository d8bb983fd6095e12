#include "platform/bundle.h"

#include "fs/posix_filesystem.h"

namespace brelin::platform {

using filesystem::path;

namespace {

// The names of the layout; the install rules put the programs at the same places.
constexpr const char* mainExecutable = BLOCKVALE_MAIN_EXECUTABLE;
constexpr const char* updaterBundle = BLOCKVALE_UPDATER_BUNDLE;
constexpr const char* updaterExecutable = BLOCKVALE_UPDATER_EXECUTABLE;
constexpr const char* packageMark = BLOCKVALE_PACKAGE_MARK;

const std::string& name(const path& p) {
  static const std::string none;
  return p.components.empty() ? none : p.components.back();
}

bool isBundleName(const std::string& n) { return n.size() > 4 && n.compare(n.size() - 4, 4, ".app") == 0; }

// A folder named *.app whose Contents/MacOS holds `executable` as a regular file.
bool holds(const path& bundle, const std::string& executable) {
  if (!isBundleName(name(bundle))) return false;
  std::error_code ec;
  const filesystem::posix_filesystem fs;
  return fs.status(bundle / "Contents/MacOS" / path::fromAbstractPath(executable), ec).type ==
         filesystem::file_type::regular;
}

}  // namespace

std::optional<path> bundleOfExecutable(const path& executable) {
  const path e = executable.lexically_normal();
  const path macOS = e.parent_path();
  const path contents = macOS.parent_path();
  if (name(macOS) != "MacOS" || name(contents) != "Contents") return std::nullopt;
  const path bundle = contents.parent_path();
  if (name(bundle) == updaterBundle && name(bundle.parent_path()) == "Contents") {
    // The updater's own bundle is never the application: the one around it is, or none.
    const path outer = bundle.parent_path().parent_path();
    if (holds(outer, mainExecutable)) return outer;
    return std::nullopt;
  }
  if (holds(bundle, name(e))) return bundle;
  return std::nullopt;
}

path packageMarkOfBundle(const path& bundle) { return bundle / "Contents" / path::fromAbstractPath(packageMark); }

path updaterOfBundle(const path& bundle) {
  return bundle / "Contents" / path::fromAbstractPath(updaterBundle) / "Contents/MacOS" /
         path::fromAbstractPath(updaterExecutable);
}

}  // namespace brelin::platform
