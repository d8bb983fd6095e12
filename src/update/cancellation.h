// The player's request to stop the updates of a run (the window's Cancel, Ctrl-C): any
// thread may make it; the update running then is cancelled, and the driver starts no other.
#pragma once

#include <mutex>

namespace engine {
class UpdateExecutor;
}

namespace update {

class Cancellation {
 public:
  // Any thread; the second and later requests change nothing.
  void request();
  bool requested() const;

  // While it lives, a request cancels the executor it was made for (at once when the
  // request came before it).
  class Running {
   public:
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    friend class Cancellation;
    explicit Running(Cancellation* owner) : owner_(owner) {}
    Cancellation* owner_;
  };
  [[nodiscard]] Running attach(engine::UpdateExecutor& executor);

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  engine::UpdateExecutor* running_ = nullptr;
};

}  // namespace update
