#include "tessel/download_links.h"

#include <map>

namespace tessel {

download_links linkDownloads(const update_solution& solution) {
  download_links links;
  links.download_of.assign(solution.operations.size(), download_links::none);
  links.first_use.assign(solution.downloads.size(), download_links::none);
  links.last_use.assign(solution.downloads.size(), download_links::none);

  // Staged files are named by content SHA-1, so the comparator decides on the last component.
  std::map<brelin::filesystem::path, std::size_t, brelin::filesystem::fast_path_compare> byStagedFile;
  for (std::size_t d = 0; d < solution.downloads.size(); ++d) byStagedFile.emplace(solution.downloads[d].destination, d);

  for (std::size_t i = 0; i < solution.operations.size(); ++i) {
    const update_operation& op = solution.operations[i];
    if (op.type != update_operation::CopyFile && op.type != update_operation::Decompress) continue;
    const auto found = byStagedFile.find(op.source);
    if (found == byStagedFile.end()) continue;
    const std::size_t d = found->second;
    links.download_of[i] = d;
    if (links.first_use[d] == download_links::none) links.first_use[d] = i;
    links.last_use[d] = i;
  }
  return links;
}

}  // namespace tessel
