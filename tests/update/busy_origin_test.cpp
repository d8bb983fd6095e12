// Players refused together by the origin: each asks for a content again only as often and
// as late as the retry policy lets it (4 attempts, longer waits each time, the server's
// Retry-After honoured up to 30 s), they do not come back together, and a content that is
// missing is asked for once.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "codec/sha1.h"
#include "engine/update_executor.h"
#include "net/net_queue.h"
#include "update_fixture.h"
// After the engine's headers: OpenSSL's SHA1() would hide their SHA1 class.
#include <httplib.h>

namespace {

using engine::FailureCause;
using engine::UpdateEntry;
using engine::UpdateExecutor;
using testsupport::ReleaseItem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class BusyOrigin : public UpdateTest {};

TEST_F(BusyOrigin, PlayersRefusedTogetherComeBackLaterApartAndAtMostFourTimes) {
  struct Player {
    int status;
    const char* retryAfter;  // none: no header
    int attempts;            // expected
  };
  std::vector<Player> players;
  for (int i = 0; i < 8; ++i) players.push_back({503, nullptr, 4});
  players.push_back({503, "1", 4});
  players.push_back({429, "1", 4});
  players.push_back({503, "60", 1});  // longer than a player waits
  players.push_back({404, nullptr, 1});

  std::mutex mutex;
  std::map<std::size_t, std::vector<Clock::time_point>> asked;
  std::vector<UpdateEntry> entries;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < players.size(); ++i) {
    const std::string content = "the content of player " + std::to_string(i);
    entries.push_back(server.publish("v" + std::to_string(i), {{ReleaseItem::File, "file", content, false}}));
    urls.push_back(server.http.url("/blobs/" + sha1(content)));
    server.answer("/blobs/" + sha1(content), [&, i, p = players[i]](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        asked[i].push_back(Clock::now());
      }
      res.status = p.status;
      if (p.retryAfter != nullptr) res.set_header("Retry-After", p.retryAfter);
      res.set_content("busy", "text/plain");
    });
  }
  std::vector<std::future<FailureCause>> runs;
  for (std::size_t i = 0; i < players.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      brelin::net::NetQueue queue;
      UpdateExecutor executor(fs, queue, entries[i], dir / ("component" + std::to_string(i)),
                              dir / ("staging" + std::to_string(i)), {}, {});
      EXPECT_FALSE(executor.run());
      return executor.failure();
    }));
  }
  std::vector<milliseconds> firstWaits;  // of the players without Retry-After
  for (std::size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE("player " + std::to_string(i));
    const FailureCause cause = runs[i].get();
    EXPECT_EQ(cause.kind, FailureCause::Kind::HttpStatus);
    EXPECT_EQ(cause.httpStatus, players[i].status);
    const std::vector<Clock::time_point>& times = asked[i];
    ASSERT_EQ(times.size(), static_cast<std::size_t>(players[i].attempts));
    // Before attempt n, at least half of 500 ms * 2^(n-2), and at least what Retry-After asks.
    for (std::size_t n = 1; n < times.size(); ++n) {
      const auto wait = std::chrono::duration_cast<milliseconds>(times[n] - times[n - 1]);
      const milliseconds backOff(250 << (n - 1));
      EXPECT_GE(wait, players[i].retryAfter != nullptr ? std::max(backOff, milliseconds(1000)) : backOff);
      if (n == 1 && players[i].retryAfter == nullptr) firstWaits.push_back(wait);
    }
    EXPECT_TRUE(logged("Download of " + urls[i] + " failed: the server answered HTTP status "));
  }
  // The jitter sets them apart: 8 draws between 250 and 500 ms do not fall within 20 ms.
  ASSERT_EQ(firstWaits.size(), 8u);
  const auto [earliest, latest] = std::minmax_element(firstWaits.begin(), firstWaits.end());
  EXPECT_GT(*latest - *earliest, milliseconds(20));
  EXPECT_TRUE(logged(urls[10] + " is not asked for again: the server asks to wait 60 s, longer than 30 s"));
  EXPECT_TRUE(logged(urls[11] + " is not asked for again: the server answered HTTP status 404"));
}

}  // namespace
