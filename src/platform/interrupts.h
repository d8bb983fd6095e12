// Ctrl-C on a terminal (SIGINT), for programs that stop their work cleanly on it instead of
// ending at once.
//   InterruptWatch: made at the start of main, before any other thread, so that every thread
//   inherits that SIGINT is left to the watch; calls its handler, on a thread of its own, at
//   each Ctrl-C. SIGINT stays taken after it goes: the program is ending.
//   InterruptShield: while it lives Ctrl-C does not end the process: a child it waits for,
//   which shares the terminal, decides what the Ctrl-C means. Children started meanwhile
//   get the default action back.
#pragma once

#include <csignal>
#include <functional>
#include <memory>

namespace brelin::platform {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // What a Ctrl-C does from now on (nullptr: nothing). Any thread; returns once a handler
  // called before has returned.
  void onInterrupt(std::function<void()> handler);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace brelin::platform
