// tessel verify: every product manifest of the tree and every release manifest it lists
// parse, every content they name is there with the SHA-1 and size they say, and every LZMA
// copy and chunked copy decodes to its content, and every patch a release's hints offer
// applied to its base gives its content. Orphans (what 'tessel gc' would remove) are
// listed too; they do not make the tree unsound.
#include <future>
#include <iostream>
#include <map>
#include <set>

#include "chunked_store.h"
#include "codec/lzma_decoder.h"
#include "codec/sha1.h"
#include "content_store.h"
#include "fs/posix_filesystem.h"
#include "json_reports.h"
#include "manifest_signing.h"
#include "patch_store.h"
#include "printable.h"
#include "progress.h"
#include "publisher.h"
#include "served_keys.h"
#include "threadpool/byte_budget.h"
#include "threadpool/executer.h"
#include "threadpool/pool.h"
#include "tree_index.h"

namespace publisher {
namespace {

const cli::Command command{
    "tessel verify",
    "DIST [options]",
    "Checks that every release listed in DIST can be installed: manifests, contents, LZMA and\n"
    "chunked copies, patches.",
    {productUrlOption,
     {"public-key", "HEX",
      "also check that every product manifest is signed by this key (or one of several,\n"
      "separated by commas) and that no signature has expired"},
     quietOption,
     jsonOption},
    {"DIST"},
    "The product manifest (of --product-url, or the build's) must be in DIST; every other product\n"
    "manifest found in DIST is checked as well. A secret key that the tree serves, by any path,\n"
    "is a problem too. Exit status 0 when there is no problem.\n\n"
    "--json prints one object: \"releaseManifests\", \"productManifests\", \"filesChecked\",\n"
    "\"problems\", \"orphans\" and \"signatures\" (texts)."};

// The decoders of one run share this; a hostile header cannot ask for more.
constexpr std::uint64_t decoderBudget = 256ull << 20;

// runVerify looks at digest.error before anything else; decoded is filled only for a file that was
// read as an LZMA copy.
struct Check {
  Digest digest;   // of the file as it is
  Digest decoded;  // of what an LZMA copy decodes to; error set when it does not decode
};

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Runs on a pool thread. A plain file is only hashed. An LZMA file is opened twice: first for its
// header, to learn how much memory to reserve, then to hash the packed bytes and decode them in
// the same pass.
Check checkFile(const fs::base_filesystem& filesystem, const fs::path& file, bool lzma, threadpool::ByteBudget& budget,
                Progress& progress) {
  Check check;
  if (!lzma) {
    check.digest = hashFile(filesystem, file, [&progress](std::uint64_t n) { progress.addBytes(n); });
    return check;
  }
  // The dictionary the stream asks for, from its header, is what its decoder holds.
  std::string error;
  fs::file_handle handle;
  std::error_code ec;
  handle = filesystem.open_file(file, "rb", ec);
  std::string header;
  if (!ec) filesystem.read_file(handle, header, LZMADecoder::headerSize, ec);
  filesystem.close_file(handle, ec);
  std::uint64_t dictionary = 0;
  // Bytes 1 to 4 hold the dictionary size, lowest byte first: 00 00 80 00 gives 0x80 << 16, or 8
  // MiB. The cast keeps bytes above 127 from being sign-extended, and bytes missing from a short
  // header count as zero.
  for (std::size_t i = 0; i < 4 && i + 1 < header.size(); ++i) {
    dictionary |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[i + 1])) << (8 * i);
  }
  // Another 1 MiB is asked for on top of the dictionary, so 8 MiB becomes 9. The share is declared
  // before the decoder and so is given back only after the decoder is gone.
  const threadpool::BudgetShare share(budget, dictionary + (1u << 20));

  SHA1 decodedHash;
  std::uint64_t decodedSize = 0;
  LZMADecoder decoder([&](std::string_view chunk) {
    decodedHash.update(chunk.data(), chunk.size());
    decodedSize += chunk.size();
    return true;
  });
  bool decodes = true;
  SHA1 packedHash;
  std::uint64_t packedSize = 0;
  handle = filesystem.open_file(file, "rb", ec);
  std::string piece;
  while (!ec && filesystem.read_file(handle, piece, 256 * 1024, ec) && !piece.empty()) {
    packedHash.update(piece.data(), piece.size());
    packedSize += piece.size();
    progress.addBytes(piece.size());
    // After the first failure the decoder gets no more input, but reading goes on so that the
    // digest still covers the whole file.
    decodes = decodes && decoder.write(piece);
  }
  // A failure to close goes into its own variable, so that it cannot be taken for a read error in
  // ec.
  std::error_code ignored;
  filesystem.close_file(handle, ignored);
  if (ec) {
    check.digest.error = "cannot read: " + ec.message();
    return check;
  }
  check.digest = {packedHash.final(), packedSize, {}};
  // Both must hold: every piece was accepted, and finish agrees that the stream ended properly.
  if (decodes && decoder.finish()) {
    check.decoded = {decodedHash.final(), decodedSize, {}};
  } else {
    check.decoded.error = "is not an LZMA stream that the launcher decodes";
  }
  return check;
}

}  // namespace

// Gathers the problems of every stage instead of stopping at the first, so one run shows them all.
// The early returns come before the tree is indexed. The index decides what the later stages look
// at: referenced files, chunked copies, then offered forms.
int runVerify(int argc, char** argv) {
  int status = cli::success;
  const auto tree = startTreeCommand(command, argc, argv, status);
  if (!tree) return status;
  const fs::path& dist = tree->dist;
  const ProductTarget& product = tree->product;
  const cli::Arguments& args = tree->arguments;

  // Parsed before the tree is read, so that a mistyped key fails at once. Empty means the option
  // was not given, and signatures are then not checked.
  std::optional<std::vector<signing::PublicKey>> keys;
  if (args.has("public-key")) {
    const std::string text = args.value("public-key");
    keys = signing::trustedKeysFromText(text);
    if (!keys || keys->empty()) {
      return cli::usageError(
          command,
          "--public-key must be 64 hexadecimal digits (several keys: separated by commas), not " + cli::quoted(text));
    }
  }
  if (!treeExists(command, dist, status)) return status;
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  const TreeIndex index = indexTree(filesystem, dist);
  VerifyReport report;
  // An alias into the report, so whatever is added later reaches the JSON output too.
  std::vector<std::string>& problems = report.problems;
  problems = index.problems;
  // The entry itself is examined, so a link in that place does not count as a manifest.
  if (filesystem.symlink_status(dist / product.relative, ec).type != fs::file_type::regular) {
    problems.push_back("no product manifest at " + cli::printable(product.url) + " (" +
                       cli::printable(product.relative.toUnixyPath()) + " in the tree)");
  }
  for (const std::string& key : secretKeysServed(filesystem, dist)) {
    problems.push_back(cli::printable(key) +
                       " is a secret key, and the tree serves it to everybody: remove it, and "
                       "replace the key");
  }

  // Each file is read once, however many references it has.
  std::map<std::string, std::pair<bool, std::uint64_t>> files;  // tree file -> read as an LZMA copy, its size
  for (const Reference& r : index.references) {
    if (index.files.count(r.treeFile) == 0) continue;
    auto& [lzma, size] = files[r.treeFile];
    // One LZMA reference is enough to have the file decoded, whatever order the references come
    // in.
    lzma = lzma || r.lzma;
    // The last reference wins, which is enough for the progress total; the real comparison below
    // uses each reference's own size.
    size = r.size;
  }
  Progress progress(command.program, args.has(quietOption.name));
  std::uint64_t bytes = 0;
  for (const auto& [treeFile, file] : files) bytes += file.second;
  progress.phase("checking", "files", files.size(), bytes);
  // Shared futures, since several references may call get for the same file and a plain future
  // gives its result only once.
  std::map<std::string, std::shared_future<Check>> checks;
  // Declared outside the pool blocks because tasks hold it by reference; the checks of offered
  // forms draw on the same budget.
  threadpool::ByteBudget budget(decoderBudget);
  {
    threadpool::Executer pool("tessel_verify", static_cast<int>(std::max(1u, threadpool::Pool::shared().threads())));
    for (const auto& [treeFile, file] : files) {
      const fs::path path = dist / fs::path::fromUnixyPath(treeFile);
      // path is local to one iteration and must be copied into the task; the objects captured by
      // reference belong to runVerify.
      checks.emplace(treeFile, pool.addTask(
                                       [&, path, lzma = file.first] {
                                         Check c = checkFile(filesystem, path, lzma, budget, progress);
                                         progress.addItem();
                                         return c;
                                       },
                                       0)
                                   .share());
    }
  }
  progress.finish();
  std::uint64_t chunkedBytes = 0;
  // Adds up the sizes of the contents, not of the chunked copies, to match what each task reports
  // when done.
  for (const ChunkedCopy& c : index.chunked) chunkedBytes += c.size;
  progress.phase("checking", "chunked copies", index.chunked.size(), chunkedBytes);
  std::vector<std::shared_future<std::string>> chunked;
  {
    threadpool::Executer pool("tessel_verify", static_cast<int>(std::max(1u, threadpool::Pool::shared().threads())));
    for (const ChunkedCopy& c : index.chunked) {
      if (c.object.empty()) {
        problems.push_back(c.what + ": " + c.index + " has no chunked copy beside it");
        continue;
      }
      const fs::path indexFile = dist / fs::path::fromUnixyPath(c.index);
      const fs::path objectFile = dist / fs::path::fromUnixyPath(c.object);
      chunked.push_back(pool.addTask(
                                [&, indexFile, objectFile, content = Content{c.sha1, c.size}] {
                                  std::string problem = verifyChunked(filesystem, indexFile, objectFile, content);
                                  progress.addBytes(content.size);
                                  progress.addItem();
                                  return problem;
                                },
                                0)
                            .share());
    }
  }
  progress.finish();
  // j counts only the copies that got a task. With three copies, the second without an object,
  // chunked holds two results and i = 2 reads chunked[1].
  for (std::size_t i = 0, j = 0; i < index.chunked.size(); ++i) {
    if (index.chunked[i].object.empty()) continue;
    const std::string& problem = chunked[j++].get();
    if (!problem.empty()) problems.push_back(index.chunked[i].what + ": " + index.chunked[i].index + " " + problem);
  }
  std::vector<std::shared_future<std::string>> offered;
  {
    threadpool::Executer pool("tessel_verify", static_cast<int>(std::max(1u, threadpool::Pool::shared().threads())));
    for (const OfferedForm& form : index.offered) {
      // form refers to an element of index.offered, which outlives the task, so capturing it by
      // reference holds here. One task per form keeps i in step in the loop below.
      offered.push_back(pool.addTask([&] { return verifyOffered(filesystem, dist, form, budget); }, 0).share());
    }
  }
  for (std::size_t i = 0; i < index.offered.size(); ++i) {
    const std::string& problem = offered[i].get();
    if (!problem.empty()) problems.push_back(index.offered[i].what + ": " + index.offered[i].treeFile + " " + problem);
  }
  // The same complaint from the same namer is listed once; two manifests naming one bad file still
  // give a line each.
  std::set<std::string> reported;
  for (const Reference& r : index.references) {
    const auto it = checks.find(r.treeFile);
    if (it == checks.end()) continue;  // missing: already a problem of the index
    const Check& c = it->second.get();
    std::vector<std::string> found;
    // For a file that could not be read only that error is reported, as its size and hash mean
    // nothing.
    if (!c.digest.error.empty()) {
      found.push_back(r.treeFile + " " + c.digest.error);
    } else {
      // Compared for each reference, since two may disagree: for a file of 10 bytes, a reference
      // saying 10 passes and one saying 12 gives "has 10 bytes, not 12".
      if (c.digest.size != r.size)
        found.push_back(r.treeFile + " has " + plural(c.digest.size, "byte", "bytes") + ", not " +
                        std::to_string(r.size));
      if (c.digest.sha1 != r.sha1) found.push_back(r.treeFile + " has the wrong SHA-1");
      if (r.lzma && !c.decoded.error.empty()) found.push_back(r.treeFile + " " + c.decoded.error);
      // Compared only when decoding succeeded, or a bad stream would be reported twice.
      if (r.lzma && c.decoded.error.empty() && (c.decoded.sha1 != r.rawSha1 || c.decoded.size != r.rawSize)) {
        found.push_back(r.treeFile + " does not decode to the file's content");
      }
    }
    for (const std::string& f : found) {
      if (reported.insert(f + " " + r.what).second) problems.push_back(r.what + ": " + f);
    }
  }

  if (keys) {
    std::vector<fs::path> products;
    for (const ProductFile& p : index.products) products.push_back(p.relative);
    SignatureReport signatures = checkSignatures(
        filesystem, dist, products, *keys, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    report.signatures = std::move(signatures.signatures);
    problems.insert(problems.end(), signatures.problems.begin(), signatures.problems.end());
  }
  for (const std::string& o : index.orphans) report.orphans.push_back(cli::printable(o));
  // Manifests that could not be read are not counted here, and filesChecked counts distinct files,
  // however many references name them.
  report.releaseManifests = index.releases.size();
  report.productManifests = index.products.size();
  report.filesChecked = checks.size();

  if (args.has(jsonOption.name)) {
    printJson(report);
  } else {
    std::ostream& out = notes(args);
    for (const std::string& s : report.signatures) out << s << "\n";
    // Problems go straight to std::cout, while the other lines use the stream that notes picks
    // from the arguments.
    for (const std::string& p : problems) std::cout << p << "\n";
    for (const std::string& o : report.orphans) out << "orphan: " << o << " (no listed release uses it)\n";
    out << plural(index.releases.size(), "release manifest", "release manifests") << ", "
        << plural(index.products.size(), "product manifest", "product manifests") << ", "
        << plural(checks.size(), "file checked", "files checked") << ", "
        << plural(index.offered.size(), "patch or copy applied", "patches and copies applied") << ", "
        << plural(problems.size(), "problem", "problems") << ", " << plural(index.orphans.size(), "orphan", "orphans")
        << (index.orphans.empty() ? "" : " (tessel gc removes them)") << "\n";
  }
  return problems.empty() ? cli::success : cli::failure;
}

}  // namespace publisher
