// tessel list: the releases of a product manifest and of its channels, as the launchers see
// them (newest first): version, rollout, size of the files and of the download, manifest URL.
#include <iostream>
#include <map>

#include "fs/posix_filesystem.h"
#include "printable.h"
#include "publisher.h"
#include "tree_index.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel list",
    "DIST [options]",
    "Lists the releases of each component in the product manifest and in its channels.",
    {productUrlOption},
    {"DIST"},
    {}};

// `bytes` counts a content again for every path that holds it, `download` does not, so the two can
// differ even without compression.
struct Sizes {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t download = 0;  // each content once, by its cheapest download
};

// Two paths with the same SHA-1, 1000 bytes raw and 400 as LZMA, give files 2, bytes 2000 and
// download 400.
Sizes sizesOf(const tessel::ReleaseManifest& manifest) {
  Sizes sizes;
  std::map<std::string, std::uint64_t> cheapest;
  for (const auto& [path, entry] : manifest.files) {
    const auto raw = entry.downloads.find("raw");
    // The raw download supplies both the size and the SHA-1 that identifies the content, so an
    // entry without one cannot be counted.
    if (entry.type != tessel::SourceType::File || raw == entry.downloads.end()) continue;
    ++sizes.files;
    sizes.bytes += raw->second.size;
    // std::min deduces one type for both arguments, so this variable has to keep the type of
    // download.size.
    unsigned long long smallest = raw->second.size;
    for (const auto& [kind, download] : entry.downloads) smallest = std::min(smallest, download.size);
    // emplace() leaves an existing entry alone, so for a repeated content the smaller of the two
    // sizes is kept by hand.
    const auto [it, added] = cheapest.emplace(raw->second.sha1, static_cast<std::uint64_t>(smallest));
    if (!added) it->second = std::min<std::uint64_t>(it->second, smallest);
  }
  for (const auto& [sha1, size] : cheapest) sizes.download += size;
  return sizes;
}

// Takes two passes, since a column's width is known only after every row has been seen. Rows may
// have different lengths.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // The last cell gets no padding, so lines do not end in spaces. In a column 9 wide, "java"
      // gets 6 spaces, and the next cell brings one more, which leaves two between columns.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    std::cout << line << "\n";
  }
}

}  // namespace

// Keeps going past manifests that cannot be read: `complete` remembers the gap and turns the exit
// status into a failure at the end.
int runList(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  // Both references point into `tree`, which therefore has to outlive the loop below.
  const fs::path& dist = tree->dist;
  const ProductTarget& product = tree->product;

  const fs::posix_filesystem filesystem;
  std::string why;
  const auto url = parseWebUrl(product.url, why);
  const std::vector<fs::path> products = familyFiles(filesystem, dist, product.relative);
  if (products.empty()) return cli::fail(command.program, "no product manifest at " + cli::printable(product.url) + " in this tree");
  bool complete = true;
  for (const fs::path& relative : products) {
    std::string error;
    const auto text = readBounded(filesystem, dist / relative, manifestLimit, error);
    const auto manifest = text ? tessel::readProductManifest(*text) : std::nullopt;
    std::cout << url->origin << "/" << cli::printable(relative.toUnixyPath())
              << (relative == product.relative ? " (release channel)" : " (another channel)") << "\n";
    // An empty `text` means the read failed and `error` holds the reason; otherwise the file was
    // read but did not parse.
    if (!manifest) {
      std::cerr << command.program << ": " << (text ? cli::printable(relative.toUnixyPath()) + " is not a valid product manifest" : cli::printable(error)) << "\n";
      complete = false;
      continue;
    }
    // The headings are an ordinary first row, so they count towards the column widths.
    std::vector<std::vector<std::string>> rows{{"component", "version", "group", "progress", "files", "size", "download", "manifest"}};
    for (const auto& [component, releases] : *manifest) {
      for (const tessel::Release& r : releases) {
        std::vector<std::string> row{cli::printable(component), cli::printable(r.version.name),
                                     std::to_string(r.availability.group), std::to_string(r.availability.progress) + "%"};
        // A release whose URL points outside the tree, or whose manifest is unreadable or invalid,
        // still gets its row, with "?" for the three figures that come from that manifest.
        const auto treeFile = treeFileOfUrl(r.manifest.url);
        const auto releaseText = treeFile ? readBounded(filesystem, dist / *treeFile, manifestLimit, error) : std::nullopt;
        const auto release = releaseText ? tessel::readReleaseManifest(*releaseText) : std::nullopt;
        if (release) {
          const Sizes sizes = sizesOf(*release);
          row.insert(row.end(), {std::to_string(sizes.files), byteText(sizes.bytes), byteText(sizes.download)});
        } else {
          row.insert(row.end(), {"?", "?", "?"});
          complete = false;
        }
        row.push_back(cli::printable(r.manifest.url));
        rows.push_back(std::move(row));
      }
    }
    printTable(rows);
  }
  // Goes to standard error, as the other complaints do, so standard output carries only the
  // listing.
  if (!complete) std::cerr << command.program << ": some manifests could not be read; run tessel verify\n";
  return complete ? cli::success : cli::failure;
}

}  // namespace publisher
