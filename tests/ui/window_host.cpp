// Shows the desktop progress window with the texts it is given and floods it with progress
// reports from several threads, then keeps it open until the file GO exists:
//   window_host TITLE STATUS GO
#include <sys/stat.h>

#include <iostream>
#include <thread>
#include <vector>

#include "ui/desktop.h"
#include "ui/desktop_window.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: window_host TITLE STATUS GO\n";
    return 2;
  }
  const ui::DesktopSession desktop;
  ui::DesktopWindow window("Blockvale Launcher");
  window.show();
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
  window.setProgress(60);
  std::cout << "flooded" << std::endl;
  struct stat info {};
  while (::stat(argv[3], &info) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  window.close();
  return 0;
}
