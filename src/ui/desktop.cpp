#include "ui/desktop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log_stream.h"
#include "platform/platform.h"
#include "ui/app_icon.h"
#include "ui/message_box_gtk.h"

namespace ui {

namespace {

// A local display answers in well under a second; one that has not answered by then (a
// remote host that drops the connection attempt, say) is not waited for.
constexpr auto openTimeout = std::chrono::seconds(3);

bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// What the desktop thread and the thread that opens the desktop share while GTK starts.
struct Opening {
  std::promise<bool> opened;
  std::atomic<bool> abandoned{false};
};

void runDesktop(const std::shared_ptr<Opening>& opening) {
  // The process keeps the C locale: numbers in logs and files must not change with it.
  gtk_disable_setlocale();
  nameTheProgram();
  const bool ok = gtk_init_check(nullptr, nullptr) == TRUE;
  if (ok) setDefaultWindowIcon();
  opening->opened.set_value(ok);
  if (!ok || opening->abandoned.load()) return;
  gtk_main();
}

enum class State { NotOpened, Open, Unavailable };

struct Session {
  std::mutex mutex;
  State state = State::NotOpened;
  Desktop* desktop = nullptr;
  std::thread thread;
};

// Never destroyed: a desktop thread that was given up on may outlive main.
Session& session() {
  static Session* const instance = new Session;
  return *instance;
}

using Task = std::function<void()>;

// Tasks wait here, not inside GLib's sources, so that handing one to the desktop thread goes
// through a lock that race detectors see (GLib's own locks are invisible to them).
struct Tasks {
  std::mutex mutex;
  std::deque<Task> queued;              // run in order, one per idle source
  std::map<std::uint64_t, Task> timed;  // by timer number
  std::uint64_t lastTimer = 0;
};

Tasks& tasks() {
  static Tasks* const instance = new Tasks;
  return *instance;
}

gboolean runQueued(gpointer /*data*/) {
  Task task;
  {
    std::lock_guard lock(tasks().mutex);
    task = std::move(tasks().queued.front());
    tasks().queued.pop_front();
  }
  task();
  return G_SOURCE_REMOVE;
}

gboolean runTimed(gpointer data) {
  Task task;
  {
    std::lock_guard lock(tasks().mutex);
    const auto found = tasks().timed.find(reinterpret_cast<std::uintptr_t>(data));
    task = std::move(found->second);
    tasks().timed.erase(found);
  }
  task();
  return G_SOURCE_REMOVE;
}

}  // namespace

Desktop* Desktop::open() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  if (s.state == State::Open) return s.desktop;
  if (s.state == State::Unavailable) return nullptr;
  s.state = State::Unavailable;
  if (!displayNamed()) return nullptr;

  auto opening = std::make_shared<Opening>();
  std::future<bool> opened = opening->opened.get_future();
  std::thread thread([opening] { runDesktop(opening); });
  if (opened.wait_for(openTimeout) != std::future_status::ready) {
    opening->abandoned.store(true);
    thread.detach();
    logging::log(logging::Severity::Warning, __FILE__, __LINE__)
        << "The display did not answer in time; progress and messages go to the terminal.";
    return nullptr;
  }
  if (!opened.get()) {
    thread.join();
    logging::log(logging::Severity::Info, __FILE__, __LINE__)
        << "No desktop could be opened; progress and messages go to the terminal.";
    return nullptr;
  }
  s.desktop = new Desktop(thread.get_id());
  s.thread = std::move(thread);  // lives as long as the process: windows may keep its address
  s.state = State::Open;
  return s.desktop;
}

void Desktop::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks().mutex);
    tasks().queued.push_back(std::move(task));
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, nullptr, nullptr);
}

void Desktop::postAfter(unsigned milliseconds, std::function<void()> task) {
  std::uintptr_t timer = 0;
  {
    std::lock_guard lock(tasks().mutex);
    timer = static_cast<std::uintptr_t>(++tasks().lastTimer);
    tasks().timed.emplace(timer, std::move(task));
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, runTimed, reinterpret_cast<gpointer>(timer), nullptr);
}

void Desktop::runAndWait(std::function<void()> task) {
  if (std::this_thread::get_id() == thread_) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

void Desktop::shutdown() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  if (s.state == State::Open) {
    s.desktop->post([] { gtk_main_quit(); });
    s.thread.join();
  }
  s.state = State::Unavailable;
}

DesktopSession::DesktopSession() { brelin::platform::setMessageBoxPresenter(&showDesktopMessageBox); }

DesktopSession::~DesktopSession() {
  brelin::platform::setMessageBoxPresenter(nullptr);
  Desktop::shutdown();
}

}  // namespace ui
