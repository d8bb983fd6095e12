#include "platform/installation.h"

#include "platform/bundle.h"

namespace brelin::platform {

Installation installationOf(const filesystem::base_filesystem& fs, const filesystem::path& executable, unsigned user) {
  std::error_code ec;
  const auto bundle = bundleOfExecutable(executable);
  // What a package manager installed stays as it installed it, even for root, who may
  // write everything.
  if (bundle && fs.symlink_details(packageMarkOfBundle(*bundle), ec).type == filesystem::file_type::regular) {
    return Installation::Packaged;
  }
  if (!fs.is_writable(executable, ec)) {
    if (ec) return Installation::ReadOnly;
    const filesystem::file_details details = fs.symlink_details(executable, ec);
    if (ec || details.type == filesystem::file_type::not_found) return Installation::ReadOnly;
    return details.owner == user ? Installation::ReadOnly : Installation::Managed;
  }
  // A bootstrap update builds the new bundle beside the old one and swaps the two, so it
  // needs the folder around the bundle as well.
  if (bundle && !fs.is_writable(bundle->parent_path(), ec)) return Installation::Managed;
  return Installation::Writable;
}

}  // namespace brelin::platform
