// The figures of a download, as the progress window and the terminal line show them.
#include "ui/transfer_figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "comma_locale.h"
#include "ui/terminal_window.h"

namespace {

using namespace std::chrono_literals;
using ui::formatTransfer;
using ui::TransferMeter;

TEST(TransferFigures, Texts) {
  struct Row {
    std::int64_t done;
    std::int64_t total;
    std::optional<double> speed;
    const char* text;
  };
  for (const Row& r : {
           Row{12'300'000, 305'000'000, 41e6, "12.3 of 305 MB \u00b7 41 MB/s \u00b7 7 s left"},
           Row{0, 305'000'000, std::nullopt, "0.0 of 305 MB"},
           Row{305'000'000, 305'000'000, 41e6, "305 of 305 MB \u00b7 41 MB/s"},  // nothing left to wait for
           Row{500, 800'000, 8'500, "0.5 of 800 kB \u00b7 8.5 kB/s \u00b7 94 s left"},
           Row{1'200'000'000, 2'500'000'000, 850e3, "1.2 of 2.5 GB \u00b7 850 kB/s \u00b7 25 min left"},
           Row{99'960'000, 400'000'000, 2.5e6, "100 of 400 MB \u00b7 2.5 MB/s \u00b7 2 min left"},
           Row{1'000'000, 900'000'000, 100e3, "1.0 of 900 MB \u00b7 100 kB/s \u00b7 2 h 30 min left"},
           Row{7'000'000, 0, std::nullopt, "7.0 MB"},  // no total known
       }) {
    EXPECT_EQ(formatTransfer(r.done, r.total, r.speed), r.text) << r.done << " of " << r.total;
  }
}

TEST(TransferFigures, DecimalPointsDoNotFollowTheLocale) {
  const testsupport::CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with decimal commas could be made";
  EXPECT_EQ(formatTransfer(12'300'000, 305'000'000, 4.5e6), "12.3 of 305 MB \u00b7 4.5 MB/s \u00b7 65 s left");
}

TEST(TransferMeter, ANewTextAtMostFourTimesASecondWithTheMeasuredSpeed) {
  TransferMeter meter;
  const auto t0 = TransferMeter::Clock::now();
  const std::int64_t total = 100'000'000;
  int texts = 0;
  std::string last;
  // Ten megabytes a second, reported every millisecond for two seconds.
  for (int ms = 0; ms <= 2000; ++ms) {
    if (auto text = meter.update(ms * 10'000LL, total, t0 + std::chrono::milliseconds(ms))) {
      ++texts;
      last = *text;
    }
  }
  EXPECT_EQ(texts, 9);  // at 0, 250, ... 2000 ms
  EXPECT_EQ(last, "20.0 of 100 MB \u00b7 10 MB/s \u00b7 8 s left");
  EXPECT_EQ(meter.update(20'010'000, total, t0 + 2001ms), std::nullopt);
  // The end of the download is shown at once, once.
  EXPECT_EQ(meter.update(total, total, t0 + 2002ms).value_or(""), "100 of 100 MB \u00b7 50 MB/s");
  EXPECT_EQ(meter.update(total, total, t0 + 2003ms), std::nullopt);
  // Fewer bytes than before: another download, whose speed is not known yet.
  EXPECT_EQ(meter.update(1'000'000, 50'000'000, t0 + 3000ms).value_or(""), "1.0 of 50.0 MB");
}

TEST(TransferMeter, TheSpeedIsThatOfTheLastSeconds) {
  TransferMeter meter;
  const auto t0 = TransferMeter::Clock::now();
  std::int64_t done = 0;
  std::string last;
  // Ten seconds at 1 MB/s, then four at 5 MB/s: the old pace is forgotten.
  for (int ms = 0; ms <= 14000; ms += 10) {
    done += ms <= 10000 ? 10'000 : 50'000;
    if (auto text = meter.update(done, 1'000'000'000, t0 + std::chrono::milliseconds(ms))) last = *text;
  }
  EXPECT_NE(last.find("\u00b7 5.0 MB/s"), std::string::npos) << last;
}

// The terminal line, on a pseudo-terminal as a player's terminal would be.
TEST(TerminalWindow, TheLineShowsTheFiguresWhileDownloading) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  auto drain = [master] {
    std::string out;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    while (::poll(&ready, 1, 50) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  };
  {
    TerminalWindow window(terminal);
    window.show();
    window.setTitle("Updating Java runtime...");
    window.setStatus("Downloading update files...");
    window.setProgress(9);
    window.setTransferred(12'300'000, 305'000'000);
    std::string shown = drain();
    EXPECT_NE(shown.find("\r\033[KUpdating Java runtime... [##"), std::string::npos) << shown;
    EXPECT_NE(shown.find("12.3 of 305 MB"), std::string::npos) << shown;
    window.setStatus("Updating...");  // the downloads are over
    shown = drain();
    EXPECT_TRUE(shown.ends_with("Updating...")) << shown;
  }
  std::fclose(terminal);
  ::close(master);
}

}  // namespace
