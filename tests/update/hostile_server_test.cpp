// The updater, as the bundle runs it, against a server that lies: padded and endless bodies,
// bombs, drips, damaged copies, forged names. For each attack: the updater's exit status, the
// launcher core it leaves (the old version untouched, or the new one whole from an honest
// copy), how much it staged at most (sampled on disk while it runs), what is left, its peak
// resident size, and a log whose every line is one line.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "child_process.h"
#include "codec/sha1.h"
#include "engine/leftover_sweep.h"
#include "fs/posix_filesystem.h"
#include "lzma_streams.h"
#include "release_server.h"
#include "temp_dir.h"
#include "tree_snapshot.h"
#include "util/escape.h"

namespace {

using engine::LeftoverSweep;
using engine::UpdateEntry;

using testsupport::ReleaseItem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1u << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool measuresMemory = false;  // the sanitizers' shadow memory and quarantine
#else
constexpr bool measuresMemory = true;
#endif

std::string gzip(std::uint64_t zeros) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  const std::string block(MiB, '\0');
  std::string out;
  char buffer[65536];
  for (std::uint64_t left = zeros;;) {
    const bool last = left <= block.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(last ? left : block.size());
    left -= z.avail_in;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// A body without a stated length, made as it is sent: `prefix`, then `padding` bytes of
// `fill` (without end when it is 0), at most `bytesPerSecond` when that is set. `sent`
// counts what the client took.
void chunked(httplib::Response& res, std::string prefix, std::uint64_t padding, char fill,
             std::shared_ptr<std::atomic<std::uint64_t>> sent, std::size_t bytesPerSecond = 0,
             const char* type = "application/octet-stream") {
  res.set_chunked_content_provider(type, [=](std::size_t offset, httplib::DataSink& sink) {
    if (bytesPerSecond != 0) {
      std::this_thread::sleep_for(1s);
      const std::string drip(bytesPerSecond, fill);
      if (!sink.write(drip.data(), drip.size())) return false;
      *sent += drip.size();
      return offset < (1u << 20);
    }
    if (offset < prefix.size()) {
      if (!sink.write(prefix.data() + offset, prefix.size() - offset)) return false;
      *sent += prefix.size() - offset;
      return true;
    }
    const std::uint64_t done = offset - prefix.size();
    if (padding != 0 && done >= padding) {
      sink.done();
      return true;
    }
    const std::string block(padding == 0 ? 65536 : std::min<std::uint64_t>(65536, padding - done), fill);
    if (!sink.write(block.data(), block.size())) return false;
    *sent += block.size();
    return done < (std::uint64_t{4} << 30);  // a runaway client still ends somewhere
  });
}

std::string path(const std::string& url) { return url.substr(url.find('/', url.find("://") + 3)); }

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    for (const char* folder : {"data", "tmp", "out", "bundle/Contents/MacOS", "game"})
      fs.recursive_mkdir(dir / folder, ec);
    offer(server.publish("1", {{ReleaseItem::File, "liblauncher.so", "version 1", false},
                               {ReleaseItem::File, "a", "the first a", false}}));
    ASSERT_EQ(run().status, 0) << testsupport::readFile(log());
  }

  // The product manifest offers this release of the launcher core, and nothing else.
  void offer(const UpdateEntry& core) {
    server.setProductManifest("{\"launcher-core\": " + testsupport::productRelease(core.versionName, core) + "}");
  }

  struct Outcome {
    int status = -2;
    std::uint64_t stagedAtMost = 0;
    long residentKiB = 0;
    std::string errors;
  };

  // Bytes of the regular files under the temporary and game folders, which hold the staging
  // folder and the new version being built. A file with several names (a staged content
  // linked into the new tree, an unchanged file carried into it) holds its bytes once.
  std::uint64_t bytesOnDisk() const {
    std::uint64_t total = 0;
    std::set<std::pair<dev_t, ino_t>> counted;
    for (const char* folder : {"tmp", "cache", "game"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator((dir / folder).toUnixyPath(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat file {};
        if (::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        if (counted.emplace(file.st_dev, file.st_ino).second) total += static_cast<std::uint64_t>(file.st_size);
      }
    }
    return total;
  }

  Outcome run(std::chrono::milliseconds speedWindow = 0ms) {
    const std::string bundle = (dir / "bundle").toUnixyPath();
    std::vector<std::string> argv{UPDATER_HOST, "--peak-resident", (dir / "out/peak-resident").toUnixyPath()};
    if (speedWindow.count() > 0) argv.insert(argv.end(), {"--speed-window-ms", std::to_string(speedWindow.count())});
    argv.insert(argv.end(),
                {server.productManifestUrl(), "--nativeStartupPath", bundle + "/Contents", "--nativeExecutable",
                 bundle + "/Contents/MacOS/blockvale-launcher", "--workDir", (dir / "game").toUnixyPath()});
    const std::uint64_t before = bytesOnDisk();
    std::atomic<std::uint64_t> peak{0};
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running) {
        const std::uint64_t now = bytesOnDisk();
        if (now > before && now - before > peak) peak = now - before;
        std::this_thread::sleep_for(2ms);
      }
    });
    Outcome o;
    {
      testsupport::ChildProcess updater(argv,
                                        {{"XDG_DATA_HOME", (dir / "data").toUnixyPath()},
                                         {"TMPDIR", (dir / "tmp").toUnixyPath()},
                                         {"XDG_CACHE_HOME", (dir / "cache").toUnixyPath()},
                                         {"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt}},
                                        (dir / "out").toUnixyPath());
      o.status = updater.wait(180s).value_or(-2);
      o.residentKiB = std::atol(testsupport::readFile(dir / "out/peak-resident").c_str());
      o.errors = updater.errors();
    }
    running = false;
    sampler.join();
    o.stagedAtMost = peak;
    return o;
  }

  brelin::filesystem::path log() const { return dir / "data/blockvale/updater_log.txt"; }

  testsupport::TempDir dir;
  brelin::filesystem::posix_filesystem fs;
  testsupport::ReleaseServer server;
};

struct Attack {
  std::string name;
  std::string version;  // of the release the attack comes with
  // Publishes the release, sets up the lies, and offers the release (or lies about the
  // product manifest itself).
  std::function<void(const std::string& version)> arrange;
  int status;                    // of the updater
  bool installs;                 // an honest copy was found: the release is installed
  std::uint64_t stagedAtMost;    // bytes on disk at the worst moment
  std::uint64_t residentAtMost;  // the updater's peak resident size, bytes
  std::string logged;  // a part of a line the log (or, for the release model's refusals, standard error) holds
  std::chrono::milliseconds speedWindow = 0ms;
};

TEST_F(HostileServerTest, EveryAttackIsBoundedAndChangesNothing) {
  // Each release brings a new launcher core of 1 MiB, and keeps the file "a".
  auto coreOf = [](const std::string& version) {
    return testsupport::pseudoRandomBytes(MiB, static_cast<unsigned>(std::stoul(version)));
  };
  auto shaOf = [&](const std::string& version) { return testsupport::releaseSha1(coreOf(version)); };
  std::string manifestText;
  // The release of `version`: its core raw and, when given, as the LZMA copy `lzma` (stated
  // honestly by its SHA-1 and size; smaller than the raw copy, so it is the one taken).
  auto release = [&](const std::string& version, const std::string& lzma = "", const std::string& extraFiles = "") {
    const std::string core = coreOf(version);
    const std::string sha = shaOf(version);
    std::string downloads = R"("raw": {"sha1": ")" + sha + R"(", "size": )" + std::to_string(core.size()) +
                            R"(, "url": ")" + server.addBlob(sha, core) + "\"}";
    if (!lzma.empty()) {
      downloads += R"(, "lzma": {"sha1": ")" + testsupport::releaseSha1(lzma) + R"(", "size": )" +
                   std::to_string(lzma.size()) + R"(, "url": ")" + server.addBlob(sha + ".lzma", lzma) + "\"}";
    }
    const std::string a = testsupport::releaseSha1("the first a");
    manifestText = R"({"files": {"liblauncher.so": {"downloads": {)" + downloads +
                   R"(}}, "a": {"downloads": {"raw": {"sha1": ")" + a + R"(", "size": 11, "url": ")" +
                   server.addBlob(a, "the first a") + R"("}}})" + extraFiles + "}}";
    return server.publishManifestText(version, manifestText);
  };
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string forged =
      "x\\n[Error: 2026-01-01 00:00:00.000000: tessel_update.cpp(1)] FORGED LOG LINE\\u001b]0;t\\u0007\\u001b[2J";
  const std::string product = "/v1/products/launcher/abc/linux.json";

  const std::vector<Attack> attacks = {
      {"a content padded by 64 MiB past its stated size, its length announced", "2",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v), [&, v](const httplib::Request&, httplib::Response& res) {
           res.set_content(coreOf(v) + std::string(64 * MiB, 'p'), "application/octet-stream");
         });
       },
       1, false, 2 * MiB, 64 * MiB, "the server announced more than the 1048576 bytes expected"},
      {"a content padded by 64 MiB past its stated size, in chunks", "3",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v), [&, v](const httplib::Request&, httplib::Response& res) {
           chunked(res, coreOf(v), 64 * MiB, 'p', sent);
         });
       },
       1, false, 2 * MiB, 64 * MiB, "the server sent more than the 1048576 bytes expected"},
      {"an endless chunked body for a content", "4",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v),
                       [&](const httplib::Request&, httplib::Response& res) { chunked(res, "", 0, 'e', sent); });
       },
       1, false, 2 * MiB, 64 * MiB, "the server sent more than the 1048576 bytes expected"},
      {"an LZMA copy that decodes to 32 MiB: the raw copy is taken instead", "5",
       [&](const std::string& v) {
         offer(release(v, testsupport::lzmaAlone(std::string(32 * MiB, '\0'), {.knownSize = false})));
       },
       0, true, 3 * MiB, 64 * MiB, "the content decodes to more bytes than the release states"},
      {"an LZMA copy that decodes to other bytes than the file's SHA-1: the raw copy is taken instead", "6",
       [&](const std::string& v) { offer(release(v, testsupport::lzmaAlone(std::string(MiB, 'o')))); }, 0, true,
       3 * MiB, 64 * MiB, "the content decodes to other bytes than the release states"},
      {"an LZMA copy that decodes to other bytes, and a corrupt raw copy", "7",
       [&](const std::string& v) {
         offer(release(v, testsupport::lzmaAlone(std::string(MiB, 'o'))));
         server.corrupt(shaOf(v));
       },
       1, false, 3 * MiB, 64 * MiB, "Some downloads failed, update will not proceed."},
      {"a release manifest padded by 64 MiB past the size the product manifest states", "8",
       [&](const std::string& v) {
         const UpdateEntry e = release(v);
         // The blanks leave it valid JSON however much of it is read.
         server.answer(path(e.releaseManifestUrl),
                       [&, text = manifestText](const httplib::Request&, httplib::Response& res) {
                         chunked(res, text, 64 * MiB, ' ', sent);
                       });
         offer(e);
       },
       1, false, MiB / 4, 64 * MiB, "Could not get manifest from tessel backend."},
      {"a release manifest that is a gzip bomb", "9",
       [&](const std::string& v) {
         const UpdateEntry e = release(v);
         const auto bomb = std::make_shared<std::string>(gzip(256 * MiB));
         server.answer(path(e.releaseManifestUrl), [bomb](const httplib::Request&, httplib::Response& res) {
           res.set_header("Content-Encoding", "gzip");
           res.set_content(*bomb, "application/json");
         });
         offer(e);
       },
       1, false, MiB / 4, 64 * MiB, "Could not get manifest from tessel backend."},
      {"a product manifest that is a gzip bomb", "10",
       [&](const std::string& v) {
         offer(release(v));
         const auto bomb = std::make_shared<std::string>(gzip(256 * MiB));
         server.answer(product, [bomb](const httplib::Request&, httplib::Response& res) {
           res.set_header("Content-Encoding", "gzip");
           res.set_content(*bomb, "application/json");
         });
       },
       0, false, MiB / 4, 64 * MiB, "Launcher manifest was not valid while checking for updates."},
      {"an endless product manifest", "11",
       [&](const std::string& v) {
         offer(release(v));
         server.answer(product, [&](const httplib::Request&, httplib::Response& res) {
           chunked(res, "{\"launcher-core\": [", 0, ' ', sent, 0, "application/json");
         });
       },
       0, false, MiB / 4, 64 * MiB, "the server sent more than the 4194304 bytes expected"},
      {"a server that drips a content at 64 B/s", "12",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v),
                       [&](const httplib::Request&, httplib::Response& res) { chunked(res, "", 0, 'd', sent, 64); });
       },
       1, false, MiB / 4, 64 * MiB, "the transfer was slower than 1024 bytes per second over 1000 ms", 1000ms},
      {"a server that drips the release manifest at 64 B/s", "13",
       [&](const std::string& v) {
         const UpdateEntry e = release(v);
         server.answer(path(e.releaseManifestUrl), [&](const httplib::Request&, httplib::Response& res) {
           chunked(res, "", 0, ' ', sent, 64, "application/json");
         });
         offer(e);
       },
       1, false, MiB / 4, 64 * MiB, "Could not get manifest from tessel backend.", 1000ms},
      {"a content whose headers never end", "14",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v), [&, v](const httplib::Request&, httplib::Response& res) {
           for (int i = 0; i < 20000; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(40, 'h'));
           res.set_content(coreOf(v), "application/octet-stream");
         });
       },
       1, false, 2 * MiB, 64 * MiB, "bytes of headers"},
      {"a content that redirects to itself", "15",
       [&](const std::string& v) {
         offer(release(v));
         server.answer("/blobs/" + shaOf(v),
                       [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path); });
       },
       1, false, MiB / 4, 64 * MiB, "Some downloads failed, update will not proceed."},
      {"a path with a line break and terminal escapes", "16",
       [&](const std::string& v) { offer(release(v, "", ", \"" + forged + "\": {\"type\": \"directory\"}")); }, 1,
       false, MiB / 4, 64 * MiB, "Specified file is not a valid manifest"},
      {"a path holding NUL, which would collapse onto another", "17",
       [&](const std::string& v) {
         const std::string evil = testsupport::releaseSha1("evil");
         offer(release(v, "",
                       R"(, "a\u0000b": {"downloads": {"raw": {"sha1": ")" + evil + R"(", "size": 4, "url": ")" +
                           server.addBlob(evil, "evil") + R"("}}})"));
       },
       1, false, MiB / 4, 64 * MiB, "Specified file is not a valid manifest"},
      {"a release of more than a million entries", "18",
       [&](const std::string& v) {
         std::string manifest = R"({"files": {)";
         for (int i = 0; i <= 1'000'000; ++i) manifest += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
         offer(server.publishManifestText(v, manifest + "}}"));
       },
       1, false, MiB / 4, 160 * MiB, "The release has more than 1000000 entries"},
      {"a release manifest of 16 KB with one path 8,000 folders deep", "20",
       [&](const std::string& v) {
         std::string deep = "a";
         for (int i = 1; i < 8000; ++i) deep += "/a";
         offer(server.publishManifestText(v, R"({"files": {")" + deep + R"(": {"type": "directory"}}})"));
       },
       1, false, MiB / 4, 64 * MiB, "is 15999 bytes long, more than the 2048 a path of a release may have"},
      {"a release manifest of more than a million folders, 64 deep", "21",
       [&](const std::string& v) {
         std::string manifest = R"({"files": {)";
         std::string chain;
         for (int i = 1; i < 64; ++i) chain += "/d";
         for (int i = 0; i < 16000; ++i)
           manifest += (i == 0 ? "\"" : ",\"") + std::to_string(i) + chain + R"(":{"type":"directory"})";
         offer(server.publishManifestText(v, manifest + "}}"));
       },
       1, false, MiB / 4, 192 * MiB, "the release has more than 1000000 folders"},
      {"a content that is not found: only what was verified stays staged", "19",
       [&](const std::string& v) {
         offer(release(v, "",
                       R"(, "b": {"downloads": {"raw": {"sha1": ")" + std::string(40, 'c') +
                           R"(", "size": 3, "url": ")" + server.addBlob("missing", "") + R"(-not"}}})"));
       },
       1, false, 2 * MiB, 64 * MiB, "Some downloads failed, update will not proceed."},
  };

  for (const Attack& attack : attacks) {
    // A million entries (or folders) take minutes to make and read under the sanitizers,
    // which cannot measure what the row is about, the memory.
    if (!measuresMemory && (attack.version == "18" || attack.version == "21")) continue;
    SCOPED_TRACE(attack.name);
    const Tree before = snapshot((dir / "game/launcher").toUnixyPath(), false);
    *sent = 0;
    server.forgetAnswers();
    attack.arrange(attack.version);
    const Outcome o = run(attack.speedWindow);
    const std::string logText = testsupport::readFile(log());
    EXPECT_EQ(o.status, attack.status) << o.errors;
    if (attack.installs) {
      EXPECT_TRUE(testsupport::readFile(dir / "game/launcher/liblauncher.so") == coreOf(attack.version));
      EXPECT_EQ(testsupport::readFile(dir / "game/launcher/.version"), attack.version);
    } else {
      EXPECT_EQ(snapshot((dir / "game/launcher").toUnixyPath(), false), before);
    }
    EXPECT_LE(o.stagedAtMost, attack.stagedAtMost);
    if (measuresMemory) {
      EXPECT_LE(static_cast<std::uint64_t>(o.residentKiB) * 1024, attack.residentAtMost);
    }
    EXPECT_NE((logText + o.errors).find(attack.logged), std::string::npos)
        << attack.logged << " is not in the log:\n"
        << logText.substr(logText.size() > 6000 ? logText.size() - 6000 : 0);
    // Nothing is left beside the folder (a new or old tree) but, after an install, the version
    // it replaced, whole, for the next start to remove; and in the staging folder only what a
    // next run may take again: a large content, verified (named by its SHA-1), or the part of
    // one whose transfer was cut off, never more than the content's size.
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator((dir / "game").toUnixyPath())) {
      if (entry.path().filename().string().starts_with("launcher.")) beside.push_back(entry.path().filename());
    }
    if (attack.installs && beside.size() == 1) {
      EXPECT_EQ(snapshot((dir / "game" / beside[0]).toUnixyPath(), false), before);
      const LeftoverSweep nextStart({dir / "game/launcher"});
    } else {
      EXPECT_EQ(beside, std::vector<std::string>{});
    }
    std::error_code ec;
    const auto staging = dir / "cache/blockvale/TesselStaging";
    if (fs.exists(staging, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(staging.toUnixyPath())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(entry.is_regular_file() && entry.file_size() <= MiB) << name;
        if (name.size() == 45 && name.ends_with(".part")) continue;
        EXPECT_EQ(testsupport::releaseSha1(testsupport::readFile(staging / name)), name);
      }
    }
    // Every line is one line of the log: no control character, whatever the server sent.
    std::size_t start = 0;
    for (std::size_t end; (end = logText.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = logText.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("[") && !util::needsEscaping(line)) << util::escapeControl(line);
    }
    EXPECT_EQ(logText.find("\n[Error: 2026-01-01"), std::string::npos);
    EXPECT_EQ(o.errors.find('\x1b'), std::string::npos);
    std::cout << attack.name << ": staged at most " << o.stagedAtMost << " bytes, peak resident " << o.residentKiB
              << " KiB, the server sent " << *sent << " bytes\n";
  }
}

}  // namespace
