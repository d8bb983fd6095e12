// The command-line conventions of tessel and blockvale-logdecrypt, as a table: what each
// invocation prints where, and its exit status.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

using toolstest::runTool;

enum class Stream { Out, Err };

struct Case {
  std::vector<std::string> args;  // "{tmp}" stands for the test's folder
  int status;
  Stream stream;
  std::string expected;
};

class ToolCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::writeFile(dir_ / "folder", "");
    ::mkdir((dir_ / "release").toUnixyPath().c_str(), 0755);
    ::mkdir((dir_ / "scratch").toUnixyPath().c_str(), 0755);
    testsupport::writeFile(dir_ / "release" / "file", "content");
  }

  void check(const std::string& program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> args;
      std::string shown;
      for (const std::string& a : c.args) {
        std::string arg = a;
        for (std::size_t at = arg.find("{tmp}"); at != std::string::npos; at = arg.find("{tmp}", at + 1)) {
          arg.replace(at, 5, dir_.str());
        }
        args.push_back(arg);
        shown += " " + a;
      }
      const toolstest::ToolRun run = runTool(program, args, (dir_ / "scratch").toUnixyPath());
      EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
      const std::string& text = c.stream == Stream::Out ? run.out : run.err;
      EXPECT_NE(text.find(c.expected), std::string::npos)
          << shown << "\nstdout: " << run.out << "\nstderr: " << run.err;
      if (c.status == 0 && c.stream == Stream::Out) {
        EXPECT_EQ(run.err, "") << shown;
      }
    }
  }

  testsupport::TempDir dir_;
};

TEST_F(ToolCommandLine, TesselHelpVersionAndCommands) {
  std::vector<Case> cases{
      {{}, 2, Stream::Err, "tessel: a command is needed"},
      {{"--help"}, 0, Stream::Out, "Usage: tessel COMMAND"},
      {{"-h"}, 0, Stream::Out, "Commands:"},
      {{"help", "prune"}, 0, Stream::Out, "Usage: tessel prune DIST --keep N"},
      {{"help", "frobnicate"}, 2, Stream::Err, "unknown command 'frobnicate'"},
      {{"--version"}, 0, Stream::Out, "tessel "},
      {{"frobnicate"}, 2, Stream::Err, "tessel: unknown command 'frobnicate'"},
      {{"--frobnicate"}, 2, Stream::Err, "tessel: unknown option '--frobnicate'"},
  };
  for (const std::string command : {"release", "publish", "list", "prune", "gc", "verify"}) {
    cases.push_back({{command, "--help"}, 0, Stream::Out, "Usage: tessel " + command + " "});
    cases.push_back({{command, "-h", "--frobnicate"}, 0, Stream::Out, "Options:"});
  }
  check(TESSEL_TOOL, cases);
}

TEST_F(ToolCommandLine, TesselNamesTheBadOptionOrValue) {
  const std::string url = toolstest::base;
  const std::string manifest = url + "/manifests/0123456789abcdef0123456789abcdef01234567.json";
  const std::vector<std::string> publish{"publish",   "{tmp}/dist", "--component", "launcher-core",
                                         "--version", "1",          "--manifest",  manifest};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // clang-format off
  check(TESSEL_TOOL, {
      {{"release", "--frobnicate"}, 2, Stream::Err, "tessel release: unknown option '--frobnicate'"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", url, "--lzma", "maybe"}, 2, Stream::Err,
       "tessel release: --lzma must be auto, always or never, not 'maybe'"},
      {{"release", "{tmp}/release", "--base-url", url}, 2, Stream::Err, "--out is required"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist"}, 2, Stream::Err, "--base-url is required"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", "not a url"}, 2, Stream::Err,
       "--base-url is not a URL (libcurl: Bad scheme): 'not a url'"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", "ftp://cdn.example.com"}, 2, Stream::Err,
       "--base-url must be an http or https URL"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", "https://user:secret@cdn.example.com"}, 2, Stream::Err,
       "must not hold a user name or password"},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", "https://cdn.example.com:99999"}, 2, Stream::Err,
       "--base-url is not a URL (libcurl: "},
      {{"release", "{tmp}/release", "--out", "{tmp}/dist", "--base-url", "https://cdn.example.com/a?b"}, 2, Stream::Err,
       "must not have a query or fragment"},
      {{"release", "{tmp}/release", "--out", "{tmp}/release/dist", "--base-url", url}, 2, Stream::Err,
       "--out must lie outside the folder being released"},
      {{"release", "{tmp}/release", "--out", "{tmp}/release", "--base-url", url}, 2, Stream::Err,
       "--out must lie outside the folder being released"},
      {{"release", "{tmp}/missing", "--out", "{tmp}/dist", "--base-url", url}, 2, Stream::Err, "missing' is not a folder"},
      {{"release", "{tmp}/folder", "--out", "{tmp}/dist", "--base-url", url}, 2, Stream::Err, "folder' is not a folder"},
      {{"release", "--out", "{tmp}/dist", "--base-url", url}, 2, Stream::Err, "missing DIR"},
      {{"release", "{tmp}/release", "extra", "--out", "{tmp}/dist", "--base-url", url}, 2, Stream::Err,
       "unexpected argument 'extra'"},
      {{"release", "{tmp}/release", "--out", "{tmp}/a", "--out", "{tmp}/b", "--base-url", url}, 2, Stream::Err,
       "--out is given twice"},
      {{"release", "{tmp}/release", "--quiet=yes", "--out", "{tmp}/dist", "--base-url", url}, 2, Stream::Err,
       "--quiet takes no value"},
      {{"release", "{tmp}/release", "--base-url", url, "--out"}, 2, Stream::Err, "--out needs a value (--out DIST)"},
      {with(publish, {"--component", "x"}), 2, Stream::Err, "--component is given twice"},
      {{"publish", "{tmp}/dist", "--component", "launcher-cor", "--version", "1", "--manifest", manifest}, 2, Stream::Err,
       "--component must be launcher-bootstrap, launcher-core, launcher-java, jre-x64 or jre-x86, not 'launcher-cor'"},
      {{"publish", "{tmp}/dist", "--component", "", "--version", "1", "--manifest", manifest}, 2, Stream::Err,
       "--component must be"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "", "--manifest", manifest}, 2, Stream::Err,
       "--version must be a name without control characters, not ''"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1\x1b[2J", "--manifest", manifest}, 2,
       Stream::Err, "not '1\\x1b[2J'"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1"}, 2, Stream::Err, "--manifest is required"},
      {with(publish, {"--progress", "150"}), 2, Stream::Err,
       "tessel publish: --progress must be a whole number from 0 to 100, not '150'"},
      {with(publish, {"--progress", "-5"}), 2, Stream::Err, "--progress must be a whole number from 0 to 100, not '-5'"},
      {with(publish, {"--group", "4294967296"}), 2, Stream::Err,
       "--group must be a whole number from 0 to 4294967295, not '4294967296'"},
      {with(publish, {"--group", "7x"}), 2, Stream::Err, "--group must be a whole number"},
      {with(publish, {"--channel", ""}), 2, Stream::Err, "--channel must be a name without control characters"},
      {with(publish, {"--base-url", "https://cdn.example.com"}), 2, Stream::Err,
       "--manifest must lie under --base-url, not '" + manifest + "'"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1", "--manifest",
        "https://elsewhere.example.com/manifests/x.json", "--product-url", toolstest::productUrl},
       2, Stream::Err, "--manifest is on another host than the product manifest"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1", "--manifest", "{tmp}/release/file"}, 2,
       Stream::Err, "--manifest names a file; give --base-url too"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1", "--manifest", "{tmp}/release/file",
        "--base-url", url},
       2, Stream::Err, "--manifest must be a file in"},
      {with(publish, {"--product-url", "ftp://example.com/a/b.json"}), 2, Stream::Err,
       "--product-url must be an http or https URL"},
      {with(publish, {"--product-url", "https://example.com/linux.json"}), 2, Stream::Err,
       "--product-url must name a .json file inside a folder"},
      {with(publish, {"--product-url", "https://example.com/a/../linux.json"}), 2, Stream::Err,
       "--product-url must name a .json file inside a folder"},
      {{"list", "{tmp}/dist", "--product-url", "not a url"}, 2, Stream::Err, "--product-url is not a URL (libcurl: "},
      {{"prune", "{tmp}/dist"}, 2, Stream::Err, "tessel prune: --keep is required"},
      {{"prune", "{tmp}/dist", "--keep", "0"}, 2, Stream::Err, "--keep must be a whole number from 1 to"},
      {{"gc"}, 2, Stream::Err, "tessel gc: missing DIST"},
      {{"gc", "{tmp}/dist", "--keep", "1"}, 2, Stream::Err, "unknown option '--keep'"},
      {{"gc", "{tmp}/dist", "--grace", "1w"}, 2, Stream::Err,
       "tessel gc: --grace must be a number and s, m, h or d, at most 3650d, or 0, not '1w'"},
      {{"verify", "{tmp}/dist", "{tmp}/other"}, 2, Stream::Err, "unexpected argument"},
  });
  // clang-format on
  // None of them wrote anything.
  EXPECT_FALSE(toolstest::exists(dir_ / "dist"));
  EXPECT_FALSE(toolstest::exists(dir_ / "release" / "dist"));
}

TEST_F(ToolCommandLine, TesselFailuresAreStatusOne) {
  // clang-format off
  check(TESSEL_TOOL, {
      {{"verify", "{tmp}/missing"}, 1, Stream::Err, "is not a folder"},
      {{"list", "{tmp}/release", "--product-url", toolstest::productUrl}, 1, Stream::Err, "no product manifest at"},
      {{"publish", "{tmp}/dist", "--component", "launcher-core", "--version", "1", "--manifest",
        toolstest::base + "/manifests/none.json", "--product-url", toolstest::productUrl},
       1, Stream::Err, "dist' is not a folder"},
      {{"publish", "{tmp}/release", "--component", "launcher-core", "--version", "1", "--manifest",
        toolstest::base + "/manifests/none.json", "--product-url", toolstest::productUrl},
       1, Stream::Err, "no release manifest"},
  });
  // clang-format on
}

TEST_F(ToolCommandLine, LogDecryptHelpVersionAndUsage) {
  testsupport::writeFile(dir_ / "log.txt", "");
  // clang-format off
  check(LOGDECRYPT_TOOL, {
      {{"--help"}, 0, Stream::Out, "Usage: blockvale-logdecrypt COMMAND"},
      {{"-h"}, 0, Stream::Out, "keygen"},
      {{"--version"}, 0, Stream::Out, "blockvale-logdecrypt "},
      {{"keygen", "--help"}, 0, Stream::Out, "Usage: blockvale-logdecrypt keygen FILE\n"},
      {{"decrypt", "--help"}, 0, Stream::Out, "Usage: blockvale-logdecrypt decrypt --key FILE LOG"},
      {{}, 2, Stream::Err, "a command is needed"},
      {{"frobnicate"}, 2, Stream::Err, "unknown command 'frobnicate'"},
      {{"keygen"}, 2, Stream::Err, "blockvale-logdecrypt keygen: missing FILE"},
      {{"keygen", "{tmp}/a.txt", "extra"}, 2, Stream::Err, "unexpected argument 'extra'"},
      {{"keygen", "{tmp}/folder"}, 1, Stream::Err, "exists already; a key is never overwritten"},
      {{"decrypt", "{tmp}/log.txt"}, 2, Stream::Err, "blockvale-logdecrypt decrypt: --key is required"},
      {{"decrypt", "--key"}, 2, Stream::Err, "--key needs a value"},
      {{"decrypt", "--frobnicate", "x"}, 2, Stream::Err, "unknown option '--frobnicate'"},
      {{"decrypt", "--key", "{tmp}/missing", "{tmp}/log.txt"}, 2, Stream::Err, "cannot read the key file"},
  });
  // clang-format on
}

TEST_F(ToolCommandLine, LogDecryptKeygenWritesAKeyFileOnlyItsOwnerCanRead) {
  const std::string file = (dir_ / "log-key.txt").toUnixyPath();
  const mode_t mask = ::umask(0);  // a careless mask changes nothing
  const toolstest::ToolRun run = runTool(LOGDECRYPT_TOOL, {"keygen", file}, (dir_ / "scratch").toUnixyPath());
  ::umask(mask);
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The public key is printed, the private key only written.
  const std::string text = testsupport::readFile(dir_ / "log-key.txt");
  ASSERT_EQ(run.out.size(), 65u) << run.out;
  EXPECT_NE(text.find("public-key: " + run.out), std::string::npos) << text;
  const std::size_t privateKey = text.find("private-key: ");
  ASSERT_NE(privateKey, std::string::npos) << text;
  EXPECT_EQ(run.out.find(text.substr(privateKey + 13, 64)), std::string::npos);

  // A link planted where the key goes is neither followed nor replaced.
  ASSERT_EQ(::symlink((dir_ / "elsewhere").toUnixyPath().c_str(), (dir_ / "planted.txt").toUnixyPath().c_str()), 0);
  const toolstest::ToolRun planted =
      runTool(LOGDECRYPT_TOOL, {"keygen", (dir_ / "planted.txt").toUnixyPath()}, (dir_ / "scratch").toUnixyPath());
  EXPECT_EQ(planted.status, 1);
  EXPECT_FALSE(toolstest::exists(dir_ / "elsewhere"));
}

TEST_F(ToolCommandLine, LogDecryptKeepsControlCharactersOfALogOffTheTerminal) {
  const toolstest::ToolRun keygen =
      runTool(LOGDECRYPT_TOOL, {"keygen", (dir_ / "key.txt").toUnixyPath()}, (dir_ / "scratch").toUnixyPath());
  ASSERT_EQ(keygen.status, 0);
  testsupport::writeFile(dir_ / "log.txt", "[Info: t: a.cpp(1)] plain\n[Info: t: a.cpp(2)] \x1b]0;owned\x07\x1b[2J\n");
  const toolstest::ToolRun run =
      runTool(LOGDECRYPT_TOOL, {"decrypt", "--key", (dir_ / "key.txt").toUnixyPath(), (dir_ / "log.txt").toUnixyPath()},
              (dir_ / "scratch").toUnixyPath());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[Info: t: a.cpp(1)] plain\n[Info: t: a.cpp(2)] \\x1b]0;owned\\x07\\x1b[2J\n");
}

}  // namespace
