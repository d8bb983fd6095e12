#include "tessel/download_links.h"

#include <map>

namespace tessel {

download_links linkDownloads(const update_solution& solution) {
  download_links links;
  links.download_of.assign(solution.operations.size(), download_links::none);
  links.first_use.assign(solution.downloads.size(), download_links::none);
  links.last_use.assign(solution.downloads.size(), download_links::none);

  // An operation that names its staged file rather than its download takes the download
  // that stages that file, if any. Staged files are named by content SHA-1, so the
  // comparator decides on the last component.
  std::map<brelin::filesystem::path, std::size_t, brelin::filesystem::fast_path_compare> byStagedFile;
  auto downloadStaging = [&](const brelin::filesystem::path& file) {
    if (byStagedFile.empty()) {
      for (std::size_t d = 0; d < solution.downloads.size(); ++d) byStagedFile.emplace(solution.stagedFileOf(d), d);
    }
    const auto found = byStagedFile.find(file);
    return found == byStagedFile.end() ? download_links::none : found->second;
  };

  for (std::size_t i = 0; i < solution.operations.size(); ++i) {
    const update_operation& op = solution.operations[i];
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const std::size_t d = op.download != update_operation::noDownload && op.download < solution.downloads.size()
                              ? op.download
                              : downloadStaging(op.source);
    if (d == download_links::none) continue;
    links.download_of[i] = d;
    if (links.first_use[d] == download_links::none) links.first_use[d] = i;
    links.last_use[d] = i;
  }
  return links;
}

}  // namespace tessel
