// Shows the desktop progress window with the texts it is given and floods it with progress
// reports from several threads, then reports a download of 305 MB at 41 MB/s for a moment
// and keeps the window open until the file GO exists; with "cancellable" the window offers
// Cancel, and says "cancelled" when the player takes it:
//   window_host TITLE STATUS GO [cancellable]
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ui/desktop.h"
#include "ui/desktop_window.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "cancellable")) {
    std::cerr << "usage: window_host TITLE STATUS GO [cancellable]\n";
    return 2;
  }
  const ui::DesktopSession desktop;
  ui::DesktopWindow window("Blockvale Launcher");
  window.show();
  if (argc == 5) window.setCancelHandler([] { std::cout << "cancelled" << std::endl; });
  window.setTitle(argv[1]);
  window.setStatus(argv[2]);
  window.setIndeterminate(true);
  window.setIndeterminate(false);
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&window] {
      for (int i = 0; i < 250000; ++i) window.setProgress(i % 100);
    });
  }
  for (std::thread& r : reporters) r.join();
  // The download, as the update reports it: thousands of byte counts a second.
  constexpr std::int64_t total = 305'000'000;
  const auto started = std::chrono::steady_clock::now();
  for (auto elapsed = std::chrono::duration<double>(0); elapsed.count() < 1.3;
       elapsed = std::chrono::steady_clock::now() - started) {
    const auto done = static_cast<std::int64_t>(12.3e6 + 41e6 * elapsed.count());
    window.setTransferred(done, total);
    window.setProgress(5.0 + 80.0 * static_cast<double>(done) / total);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::cout << "flooded" << std::endl;
  struct stat info {};
  while (::stat(argv[3], &info) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  window.close();
  return 0;
}
