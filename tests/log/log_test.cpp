#include <gtest/gtest.h>

#include <date/date.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "fresh_process.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "log/log_system.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using brelin::filesystem::path;
using logging::Severity;
using testsupport::readFile;

// Text after the last line feed is left out: "a\nb" gives only "a". A line cut off in the middle
// therefore shows up as a wrong count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(Log, LineHeaderHasSeverityUtcMicrosecondsFileAndLine) {
  testsupport::LogCapture log;
  const auto utc = [] {
    return date::format("%F %T", std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
  };
  const std::string before = utc();
  logging::log(Severity::Warning, "dir/sub/file.ext", 7) << "hello " << 42;
  const std::string after = utc();
  ASSERT_EQ(log.lines().size(), 1u);
  const std::regex header(R"(\[Warning: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: file\.ext\(7\)\] hello 42)");
  EXPECT_TRUE(std::regex_match(log.lines()[0], header)) << log.lines()[0];
  const std::string stamp = log.lines()[0].substr(10, before.size());  // after "[Warning: "
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  logging::log(Severity::Error, "main.cpp", 1);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[1].ends_with("main.cpp(1)] ")) << log.lines()[1];
  logging::log(static_cast<Severity>(9), "x.cpp", 2) << "odd";
  EXPECT_TRUE(log.lines()[2].starts_with("[INVALID: ")) << log.lines()[2];
}

TEST(Log, TimeStampIsUtc) {
  testsupport::LogCapture log;
  const auto minute = [] {
    return date::format("%F %H:%M", std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()));
  };
  const std::string before = minute();
  logging::log(Severity::Info, "t.cpp", 1);
  const std::string after = minute();
  // Skips the 7 characters of "[Info: " and takes 16, which is the date with hour and minute.
  const std::string stamped = log.lines().at(0).substr(7, 16);
  // The minute may change between the two samples, so either one is accepted.
  EXPECT_TRUE(stamped == before || stamped == after) << log.lines()[0] << " vs " << before;
}

TEST(Log, DebugWritesNothing) {
  testsupport::LogCapture log;
  logging::log(Severity::Debug, "x.cpp", 1) << "invisible";
  // A stream made without a severity or place has no line to write and swallows its text.
  logging::LogStream disabled;
  disabled << "also invisible";
  EXPECT_TRUE(log.lines().empty());
}

TEST(Log, PathsPrintInTheirUnixyForm) {
  testsupport::LogCapture log;
  logging::log(Severity::Info, "x.cpp", 1) << path::fromWindowsPath("C:\\Program Files\\x");
  // The drive is dropped, the backslashes are turned round, and quotes mark where the path ends.
  EXPECT_TRUE(log.lines().at(0).ends_with("] '/Program Files/x'")) << log.lines()[0];
}

// Text from outside cannot forge a line of the log or reach a terminal showing it as a command.
TEST(Log, AStatementIsOneLineWithControlCharactersEscaped) {
  testsupport::LogCapture log;
  logging::log(Severity::Info, "x.cpp", 1)
      << "path " << path::fromUnixyPath("a\n[Error: x] FORGED\x1b]0;t\x07") << " url " << std::string("u\r\n\x1b[2J");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with("] path 'a\\n[Error: x] FORGED\\x1b]0;t\\x07' url u\\r\\n\\x1b[2J"))
      << log.lines()[0];
}

// Each case runs in a child process, so that it starts with the log system as a program
// starts with it. The child reports through its exit status.

TEST(LogFile, LinesBeforeOpenAreReplayedIntoANewFile) {
  const testsupport::FreshProcess fresh;
  EXPECT_EXIT(
      {
        int result = 0;
        {
          // The child runs this test again from its start, so its folder is made here.
          testsupport::TempDir dir;
          testsupport::writeFile(dir / "launcher_log.txt", "old content\n");
          for (int i = 1; i <= 3; ++i) logging::log(Severity::Info, "x.cpp", i) << "early " << i;
          if (logging::isOpen()) result = 1;
          logging::open(brelin::filesystem::posix_filesystem(), dir / "launcher_log.txt", false);
          if (!logging::isOpen()) result = 2;
          logging::log(Severity::Info, "x.cpp", 4) << "late";
          const auto got = lines(readFile(dir / "launcher_log.txt"));
          if (got.size() != 4) {
            result = 3;
          } else {
            for (int i = 0; i < 3; ++i) {
              if (!got[i].ends_with("early " + std::to_string(i + 1))) result = 4;
            }
            if (!got[3].ends_with("late")) result = 5;
          }
          if (!logging::logBuffer.empty()) result = 6;
        }
        std::exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFile, ASecondHandleKeepsTheBufferedLines) {
  const testsupport::FreshProcess fresh;
  // Both the number of buffered lines and the last one are checked, so neither making nor
  // destroying the second handle may touch the buffer.
  EXPECT_EXIT(
      {
        for (int i = 1; i <= 200; ++i) logging::log(Severity::Info, "x.cpp", i) << "buffered " << i;
        {
          // A launcher core may make a handle of its own while the bootstrap still buffers.
          const logging::LogHandle second;
        }
        int result = logging::logBuffer.size() == 200 ? 0 : 1;
        if (result == 0 && !logging::logBuffer.back().ends_with("buffered 200")) result = 2;
        std::exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFile, AppendKeepsOldContentAndMissingFoldersAreCreated) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "kept.txt", "old line\n");
  EXPECT_EXIT(
      {
        const brelin::filesystem::posix_filesystem fs;
        logging::open(fs, dir / "kept.txt", true);
        logging::log(Severity::Info, "x.cpp", 1) << "new line";
        const auto kept = lines(readFile(dir / "kept.txt"));
        if (kept.size() != 2 || kept[0] != "old line" || !kept[1].ends_with("new line")) std::exit(1);

        logging::open(fs, dir / "made/for/you/log.txt", false);
        logging::log(Severity::Info, "x.cpp", 2) << "second file";
        const auto made = lines(readFile(dir / "made/for/you/log.txt"));
        if (made.size() != 1 || !made[0].ends_with("second file")) std::exit(2);
        if (lines(readFile(dir / "kept.txt")).size() != 2) std::exit(3);  // the old file gets no more
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFile, ManyThreadsWriteWholeLines) {
  testsupport::TempDir dir;
  constexpr int threads = 8;
  constexpr int perThread = 2000;
  EXPECT_EXIT(
      {
        logging::open(brelin::filesystem::posix_filesystem(), dir / "log.txt", false);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
          workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
              logging::log(Severity::Info, "w.cpp", static_cast<unsigned>(t))
                  << "thread " << t << " line " << i << " end";
            }
          });
        }
        for (auto& w : workers) w.join();
        const auto got = lines(readFile(dir / "log.txt"));
        if (got.size() != threads * perThread) std::exit(1);
        const std::regex whole(R"(\[Info: [^\]]+: w\.cpp\((\d)\)\] thread (\d) line \d+ end)");
        for (const auto& line : got) {
          std::smatch m;
          if (!std::regex_match(line, m, whole) || m[1] != m[2]) std::exit(2);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// However the process ends, at once after its last statement (a crash, an abort, _exit or a
// kill, none of which runs anything of ours), every line written is in the file.
TEST(LogFile, EveryLineIsInTheFileHoweverTheProcessEnds) {
  constexpr int count = 20000;
  struct Ending {
    const char* name;
    void (*end)();
    int signal;  // 0: it exits with status 0
  } endings[] = {
      {"_exit", [] { std::_Exit(0); }, 0},
      {"abort", [] { std::abort(); }, SIGABRT},
      {"a crash", [] { std::raise(SIGSEGV); }, SIGSEGV},
      {"a kill", [] { ::kill(::getpid(), SIGKILL); }, SIGKILL},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    testsupport::TempDir dir;
    const auto child = [&] {
      logging::open(brelin::filesystem::posix_filesystem(), dir / "log.txt", false);
      std::thread other([] { logging::log(Severity::Info, "x.cpp", 2) << "from another thread"; });
      other.join();
      for (int i = 0; i < count; ++i) logging::log(Severity::Info, "x.cpp", 1) << "line " << i;
      ending.end();
    };
    if (ending.signal != 0) {
      // Killed by the signal, or ended by a sanitizer that catches it to report the crash.
      const int signal = ending.signal;
      const auto ended = [signal](int status) {
        return (WIFSIGNALED(status) && WTERMSIG(status) == signal) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      };
      EXPECT_EXIT(child(), ended, "");
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    }
    const auto got = lines(readFile(dir / "log.txt"));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count + 1));
    EXPECT_TRUE(got.front().ends_with("from another thread"));
    EXPECT_TRUE(got.back().ends_with("line " + std::to_string(count - 1)));
  }
}

TEST(LogFile, NothingIsWrittenOnceTheHandleIsGone) {
  testsupport::TempDir dir;
  EXPECT_EXIT(
      {
        logging::open(brelin::filesystem::posix_filesystem(), dir / "log.txt", false);
        logging::log(Severity::Info, "x.cpp", 1) << "before";
        { logging::LogHandle goneAtExit; }  // what the end of the process does to the global handle
        logging::log(Severity::Error, "x.cpp", 2) << "after";
        const auto got = lines(readFile(dir / "log.txt"));
        std::exit(got.size() == 1 && got[0].ends_with("before") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFile, AnUnwritableFileLosesLinesSilently) {
  testsupport::TempDir dir;
  // No folder can be made below /proc, so the file never comes into being. isOpen() is true all
  // the same: it tells that a destination was chosen, not that lines arrive there.
  EXPECT_EXIT(
      {
        logging::open(brelin::filesystem::posix_filesystem(), path::fromUnixyPath("/proc/blockvale/log.txt"), false);
        logging::log(Severity::Info, "x.cpp", 1) << "lost";
        std::exit(logging::isOpen() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogSystem, SharedHandleWritesIntoTheSameSystem) {
  testsupport::LogCapture log;
  logging::LogHandle* shared = logging::share();
  // The core gets the address of the global handle itself, so both sides write through one object.
  ASSERT_EQ(shared, &logging::logSystem);
  (*shared)->output("from the launcher core");
  ASSERT_EQ(log.lines().size(), 1u);
  // output() takes a finished line and puts no header before it, unlike log().
  EXPECT_EQ(log.lines()[0], "from the launcher core");
}

}  // namespace
