#include "log/hidden_message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "log/log_system.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using logging::Severity;

struct CommandResult {
  // Stays -1 unless the command ran and exited normally, so a failed start cannot match the 0, 1
  // or 2 the tests expect.
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& command) {
  CommandResult r;
  // The command passes through the shell unquoted, so paths in it must not contain spaces or shell
  // characters. Error output is dropped and never reaches out.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  // Reads to the end before closing, since a command whose pipe is closed early could die while
  // still writing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns only the 64 digits, or an empty string when no such line exists, which the caller has to
// check.
std::string publicKeyOf(const std::string& keygenOutput) {
  std::smatch m;
  const std::regex line(R"(public-key: ([0-9a-f]{64}))");
  return std::regex_search(keygenOutput, m, line) ? m[1].str() : std::string();
}

TEST(HiddenMessage, KeepsTheHeaderAndGrowsTwoDigitsPerByte) {
  std::vector<std::string> captured;
  {
    testsupport::LogCapture log;
    logging::log(Severity::Info, "secret.cpp", 3).hide() << "a";
    logging::log(Severity::Info, "secret.cpp", 4).hide() << "abc";
    // Copied while the capture still exists, because the checks come after its scope has ended.
    captured = log.lines();
  }

  ASSERT_EQ(captured.size(), 2u);
  // The pattern must match the whole line, so no readable text can stand before or after the
  // digits.
  const std::regex hidden(R"(\[Info: [^\]]+: secret\.cpp\(\d\)\] \[DATA\]([0-9a-f]+))");
  std::smatch one;
  std::smatch three;
  ASSERT_TRUE(std::regex_match(captured[0], one, hidden)) << captured[0];
  ASSERT_TRUE(std::regex_match(captured[1], three, hidden)) << captured[1];
  // 32-byte packet, 24-byte nonce and 16-byte MAC, then the message itself.
  EXPECT_EQ(one[1].length(), 64 + 80 + 2);
  // That makes 150 digits for three bytes against 146 for one, so the length of a hidden message
  // can be read from its line.
  EXPECT_EQ(three[1].length(), 64 + 80 + 6);
  EXPECT_EQ(one[1].str().substr(0, 64), three[1].str().substr(0, 64));  // one packet per process
  EXPECT_EQ(captured[0].find("a\n"), std::string::npos);
}

TEST(HiddenMessage, RecipientKeyMustBeSixtyFourHexDigits) {
  // Each call breaks a different half of the rule: the first has valid digits but too few, the
  // second the right length but no hex digit.
  EXPECT_FALSE(logging::setHiddenRecipientKey("abc"));
  EXPECT_FALSE(logging::setHiddenRecipientKey(std::string(64, 'g')));
}

// Writes hidden lines through the real log system into a file and reads them back with
// the key holder's tool, with the right key, a wrong key and a damaged line.
TEST(HiddenMessage, TheLogDecryptToolRecoversTheText) {
  testsupport::TempDir dir;
  const CommandResult keygen = run(std::string(LOGDECRYPT_TOOL) + " keygen " + (dir / "key.txt").toUnixyPath());
  ASSERT_EQ(keygen.status, 0);
  const std::string publicKey = publicKeyOf(testsupport::readFile(dir / "key.txt"));
  ASSERT_FALSE(publicKey.empty());

  const std::string log = (dir / "log.txt").toUnixyPath();
  EXPECT_EXIT(
      {
        if (!logging::setHiddenRecipientKey(publicKey)) std::exit(1);
        logging::open(brelin::filesystem::posix_filesystem(), dir / "log.txt", false);
        logging::log(Severity::Info, "a.cpp", 1) << "plain before";
        logging::log(Severity::Warning, "a.cpp", 2).hide() << "token="
                                                           << "s3cr3t \xc3\xbc";
        logging::log(Severity::Info, "a.cpp", 3).hide() << "second secret";
        logging::log(Severity::Info, "a.cpp", 4).hide();
        logging::log(Severity::Info, "a.cpp", 5) << "plain after";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string written = testsupport::readFile(dir / "log.txt");
  ASSERT_EQ(written.find("s3cr3t"), std::string::npos);

  const CommandResult decrypted =
      run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "key.txt").toUnixyPath() + " " + log);
  EXPECT_EQ(decrypted.status, 0);
  EXPECT_NE(decrypted.out.find("a.cpp(1)] plain before\n"), std::string::npos) << decrypted.out;
  EXPECT_NE(decrypted.out.find("a.cpp(2)] token=s3cr3t \xc3\xbc\n"), std::string::npos) << decrypted.out;
  EXPECT_NE(decrypted.out.find("a.cpp(3)] second secret\n"), std::string::npos) << decrypted.out;
  EXPECT_NE(decrypted.out.find("a.cpp(4)] \n"), std::string::npos) << decrypted.out;
  EXPECT_NE(decrypted.out.find("a.cpp(5)] plain after\n"), std::string::npos) << decrypted.out;

  // Damage one digit of the second hidden line: that line is reported, the others decode.
  std::string damaged = written;
  const std::size_t second = damaged.find("[DATA]", damaged.find("a.cpp(3)"));
  damaged[second + 6 + 64 + 70] = damaged[second + 6 + 64 + 70] == '0' ? '1' : '0';
  // A line longer than any hidden message passes through as it is, in bounded pieces.
  const std::string overlong = "[Info: x: z.cpp(1)] " + std::string(3 << 20, 'a') + "\n";
  testsupport::writeFile(dir / "damaged.txt", damaged + overlong + "[Info: x: y.cpp(1)] [DATA]zz\n");
  const CommandResult partly = run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "key.txt").toUnixyPath() +
                                   " " + (dir / "damaged.txt").toUnixyPath());
  EXPECT_EQ(partly.status, 1);
  EXPECT_NE(partly.out.find("a.cpp(2)] token=s3cr3t"), std::string::npos) << partly.out;
  EXPECT_NE(partly.out.find("a.cpp(3)] [cannot decrypt: wrong key or damaged data]\n"), std::string::npos)
      << partly.out;
  EXPECT_NE(partly.out.find("y.cpp(1)] [cannot decrypt: damaged data]\n"), std::string::npos) << partly.out;
  EXPECT_NE(partly.out.find(overlong), std::string::npos);
  EXPECT_NE(partly.out.find("a.cpp(5)] plain after\n"), std::string::npos) << partly.out;

  ASSERT_EQ(run(std::string(LOGDECRYPT_TOOL) + " keygen " + (dir / "other.txt").toUnixyPath()).status, 0);
  const CommandResult wrong =
      run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "other.txt").toUnixyPath() + " " + log);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(wrong.out.find("a.cpp(2)] [cannot decrypt: wrong key or damaged data]"), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("a.cpp(1)] plain before\n"), std::string::npos);
}

TEST(LogDecryptTool, RefusesBadKeyFilesAndUsage) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "log.txt", "");
  struct Row {
    const char* keyText;
  };
  for (const char* keyText : {"", "private-key: 1234\n",
                              "private-key: "
                              "zz"
                              "\n",
                              "# only a comment\n"}) {
    testsupport::writeFile(dir / "bad.txt", keyText);
    const CommandResult r = run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "bad.txt").toUnixyPath() +
                                " " + (dir / "log.txt").toUnixyPath());
    EXPECT_EQ(r.status, 2) << keyText;
  }
  EXPECT_EQ(run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "missing").toUnixyPath() + " x").status, 2);
  EXPECT_EQ(run(std::string(LOGDECRYPT_TOOL)).status, 2);
  EXPECT_EQ(run(std::string(LOGDECRYPT_TOOL) + " frobnicate").status, 2);

  // A bare private key (64 digits) is a key file too.
  ASSERT_EQ(run(std::string(LOGDECRYPT_TOOL) + " keygen " + (dir / "pair.txt").toUnixyPath()).status, 0);
  const std::string pair = testsupport::readFile(dir / "pair.txt");
  const std::size_t at = pair.find("private-key: ");
  testsupport::writeFile(dir / "bare.txt", pair.substr(at + 13, 64) + "\n");
  EXPECT_EQ(run(std::string(LOGDECRYPT_TOOL) + " decrypt --key " + (dir / "bare.txt").toUnixyPath() + " " +
                (dir / "log.txt").toUnixyPath())
                .status,
            0);
}

}  // namespace
