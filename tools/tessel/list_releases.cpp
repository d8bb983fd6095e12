// tessel list: the releases of a product manifest and of its channels, as the launchers see
// them (newest first): version, rollout, size of the files and of the download, manifest URL.
// A channel is named by the derivation the launchers use: the folder of a channel's product
// manifest is the SHA-1 of its name, so the names tried are the common ones and those given.
#include <algorithm>
#include <iostream>
#include <map>

#include "fs/posix_filesystem.h"
#include "json_reports.h"
#include "printable.h"
#include "publisher.h"
#include "tree_index.h"

namespace publisher {
namespace {

// These names only label manifests that were already found; they do not decide which ones are
// listed. The help text below repeats them by hand, so a change here needs the same change there.
const std::vector<std::string> commonChannels{"beta", "alpha", "snapshot", "preview",
                                              "dev",  "test",  "staging",  "nightly"};

const cli::Command command{
    "tessel list",
    "DIST [options]",
    "Lists the releases of each component in the product manifest and in its channels.",
    {productUrlOption,
     {"channel", "NAMES", "channel names to recognise, separated by commas"},
     quietOption,
     jsonOption},
    {"DIST"},
    "The product manifest is the one of --product-url, or this build's when the tree has it;\n"
    "the channels are the product manifests beside it. A channel is named when its name is\n"
    "release, beta, alpha, snapshot, preview, dev, test, staging, nightly or one given with\n"
    "--channel: the launchers find a channel's manifest by its name's SHA-1, which cannot be\n"
    "read back.\n\n"
    "--json prints one object: \"products\", each with \"channel\" (absent when not named), \"url\",\n"
    "\"path\" (in the tree), \"valid\" and \"releases\" (\"component\", \"version\", \"group\",\n"
    "\"progress\", \"files\", \"size\", \"download\", \"manifest\"; the sizes absent when the release\n"
    "manifest cannot be read), and \"problems\" (texts)."};

// `files` and `bytes` count every path, so a content stored under two names counts twice there but
// only once in `download`.
struct Sizes {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t download = 0;  // each content once, by its cheapest download
};

// Groups files by the SHA-1 of their raw content and keeps the smallest download seen for each.
// Take two paths with the same 100-byte content, where only the second also offers a 40-byte
// download: `files` is 2, `bytes` is 200, and the entry goes from 100 to 40, so `download` is 40.
Sizes sizesOf(const tessel::ReleaseManifest& manifest) {
  Sizes sizes;
  std::map<std::string, std::uint64_t> cheapest;
  for (const auto& [path, entry] : manifest.files) {
    const auto raw = entry.downloads.find("raw");
    // The raw download supplies both the true size and the key for the content, so a file without
    // one cannot be counted and is left out of all three sums.
    if (entry.type != tessel::SourceType::File || raw == entry.downloads.end()) continue;
    ++sizes.files;
    sizes.bytes += raw->second.size;
    unsigned long long smallest = raw->second.size;
    for (const auto& [kind, download] : entry.downloads) smallest = std::min(smallest, download.size);
    // emplace leaves an existing entry as it is, so a repeated content is lowered by the next line
    // instead.
    const auto [it, added] = cheapest.emplace(raw->second.sha1, static_cast<std::uint64_t>(smallest));
    if (!added) it->second = std::min<std::uint64_t>(it->second, smallest);
  }
  for (const auto& [sha1, size] : cheapest) sizes.download += size;
  return sizes;
}

// The channel whose product manifest lies at `relative`, among the names tried.
std::optional<std::string> channelAt(const ProductTarget& release, const fs::path& relative,
                                     const std::vector<std::string>& names) {
  if (relative == release.relative) return "release";
  for (const std::string& name : names) {
    // A name cannot be recovered from a path, so each name's path is derived and compared. The
    // first match wins, and no match leaves the channel unnamed.
    if (channelTarget(release, name).relative == relative) return name;
  }
  return std::nullopt;
}

// Puts the names from --channel after the common ones and skips empty pieces. "beta2,,rc" adds
// "beta2", passes over the empty piece at position 6, and adds "rc", which ends at the end of the
// text.
std::vector<std::string> channelNames(const cli::Arguments& arguments) {
  std::vector<std::string> names = commonChannels;
  const std::string given = arguments.value("channel");
  for (std::size_t start = 0; start < given.size();) {
    // Without a further comma, find returns npos, which min turns into the end of the text;
    // `start` then moves past the end and the loop stops.
    const std::size_t comma = std::min(given.find(',', start), given.size());
    if (comma > start) names.push_back(given.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// Gives back an entry even when the manifest cannot be used, and adds the reason to
// `report.problems`. The channel and URL are left for runList to fill in.
ListedProduct listProduct(const fs::base_filesystem& filesystem, const fs::path& dist, const fs::path& relative,
                          ListReport& report) {
  ListedProduct listed;
  listed.path = relative.toUnixyPath();
  std::string error;
  const auto text = readBounded(filesystem, dist / relative, manifestLimit, error);
  const auto manifest = text ? tessel::readProductManifest(*text) : std::nullopt;
  if (!manifest) {
    // `text` tells the two failures apart: with it the manifest was read but did not parse,
    // without it `error` holds the reason for the failed read.
    report.problems.push_back(text ? cli::printable(listed.path) + " is not a valid product manifest"
                                   : cli::printable(error));
    return listed;
  }
  // Speaks for the product manifest alone; it stays true when a release manifest below cannot be
  // read.
  listed.valid = true;
  for (const auto& [component, releases] : *manifest) {
    for (const tessel::Release& r : releases) {
      ListedRelease row;
      row.component = component;
      row.version = r.version.name;
      row.group = r.availability.group;
      row.progress = r.availability.progress;
      row.manifest = r.manifest.url;
      // A URL that does not map into the tree ends in the same branch as a release manifest that
      // is missing or malformed.
      const auto treeFile = treeFileOfUrl(r.manifest.url);
      const auto releaseText =
          treeFile ? readBounded(filesystem, dist / *treeFile, manifestLimit, error) : std::nullopt;
      if (const auto release = releaseText ? tessel::readReleaseManifest(*releaseText) : std::nullopt) {
        const Sizes sizes = sizesOf(*release);
        row.files = sizes.files;
        row.size = sizes.bytes;
        row.download = sizes.download;
      } else {
        report.problems.push_back(cli::printable(listed.path + " " + component + " " + r.version.name) +
                                  ": its release manifest cannot be read");
      }
      // The row is kept in both cases. Without a readable release manifest its sizes stay unset,
      // which printText shows as question marks.
      listed.releases.push_back(std::move(row));
    }
  }
  return listed;
}

// Needs two passes, because a column's width is known only after every row has been measured.
// Widths count bytes.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Only ever grows the list, so rows of different lengths can be mixed.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // Pads to the column's width and one more, and the next cell adds its own space, so columns
      // stand at least two spaces apart. In a column 9 wide, "core" gets 6 spaces here. The last
      // cell gets none, which avoids trailing blanks.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    std::cout << line << "\n";
  }
}

void printText(const ListedProduct& product) {
  const std::string url = cli::printable(product.url);
  if (!product.channel) {
    std::cout << "a channel not named here (give its name with --channel): " << url << "\n";
  } else if (*product.channel == "release") {
    std::cout << "release channel: " << url << "\n";
  } else {
    std::cout << "channel " << cli::printable(*product.channel) << ": " << url << "\n";
  }
  // An invalid manifest gets its heading only; runList prints the reason with the other problems.
  if (!product.valid) return;
  std::vector<std::vector<std::string>> rows{
      {"component", "version", "group", "progress", "files", "size", "download", "manifest"}};
  for (const ListedRelease& r : product.releases) {
    std::vector<std::string> row{cli::printable(r.component), cli::printable(r.version), std::to_string(r.group),
                                 std::to_string(r.progress) + "%"};
    // listProduct sets the three sizes together, so testing this one is enough to dereference the
    // other two.
    if (r.files) {
      row.insert(row.end(), {std::to_string(*r.files), byteText(*r.size), byteText(*r.download)});
    } else {
      row.insert(row.end(), {"?", "?", "?"});
    }
    row.push_back(cli::printable(r.manifest));
    rows.push_back(std::move(row));
  }
  printTable(rows);
}

// The product manifests in the folders beside the product URL's own (other builds' and
// channels'), in order of their paths: what a tree this build does not serve holds instead.
std::vector<fs::path> manifestsBeside(const fs::base_filesystem& filesystem, const fs::path& dist,
                                      const fs::path& productRelative) {
  std::vector<fs::path> out;
  // The path needs a file name and a folder to replace. For a/b/product.json the search goes
  // through the folders in a and tries a/<folder>/product.json.
  if (productRelative.components.size() < 2) return out;
  fs::path folders = productRelative;
  const std::string name = folders.components.back();
  folders.components.resize(folders.components.size() - 2);
  std::error_code ec;
  const auto directory = filesystem.open_directory(dist / folders, ec);
  std::string folder;
  while (directory && !ec && directory->advance(ec, folder)) {
    fs::path candidate = folders;
    candidate.components.push_back(folder);
    candidate.components.push_back(name);
    // A separate error code, because a folder without the manifest must not end the loop through
    // `ec`.
    std::error_code ignored;
    if (filesystem.symlink_status(dist / candidate, ignored).type == fs::file_type::regular) out.push_back(candidate);
  }
  // Directory order is not fixed; sorting makes the path that runList suggests the same on each
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Finds the family of product manifests, builds the complete report, and only then prints it as
// JSON or text, so both forms show the same data. Early returns pass on the status set by the
// shared start-up helpers.
int runList(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const fs::path& dist = tree->dist;
  const ProductTarget& product = tree->product;
  const cli::Arguments& args = tree->arguments;
  if (!treeExists(command, dist, status)) return status;

  const fs::posix_filesystem filesystem;
  std::error_code ec;
  const std::vector<fs::path> products = familyFiles(filesystem, dist, product.relative);
  // Asked separately because `products` can hold channel manifests alone, without the one at the
  // product URL itself. That is enough to list when --product-url was given, but not for the
  // default URL.
  const bool own = filesystem.symlink_status(dist / product.relative, ec).type == fs::file_type::regular;
  if (products.empty() || (!own && !args.has(productUrlOption.name))) {
    // Without --product-url the host is this build's; a tree it does not serve would be
    // listed under an address that never served it.
    std::string message = "no product manifest at " + cli::printable(product.url) + " in this tree";
    const std::vector<fs::path> beside = manifestsBeside(filesystem, dist, product.relative);
    if (!beside.empty()) {
      message += " (it has " + cli::printable(beside.front().toUnixyPath()) + "); give --product-url";
    }
    return cli::fail(command.program, message);
  }
  std::string why;
  const auto url = parseWebUrl(product.url, why);
  const std::vector<std::string> names = channelNames(args);
  ListReport report;
  for (const fs::path& relative : products) {
    ListedProduct listed = listProduct(filesystem, dist, relative, report);
    listed.channel = channelAt(product, relative, names);
    // Paths in the tree are the paths of URLs, so the product URL's origin in front of one gives
    // that manifest's address.
    listed.url = url->origin + "/" + relative.toUnixyPath();
    report.products.push_back(std::move(listed));
  }
  if (args.has(jsonOption.name)) {
    printJson(report);
  } else {
    for (const ListedProduct& p : report.products) printText(p);
  }
  // Problems go to standard error even with --quiet, which drops only the hint below, and even
  // with --json, where the object holds them too.
  for (const std::string& p : report.problems) std::cerr << command.program << ": " << p << "\n";
  if (!report.problems.empty() && !args.has(quietOption.name)) {
    std::cerr << command.program << ": some manifests could not be read; run tessel verify\n";
  }
  // One problem is enough for a failure status, although everything readable has been printed.
  return report.problems.empty() ? cli::success : cli::failure;
}

}  // namespace publisher
