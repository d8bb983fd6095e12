/*
 * Passes a stop request to the attached executor, or to any attached later, as the flag is never
 * cleared. One mutex covers flag and pointer, so no request falls between them.
 */
#include "update/cancellation.h"

#include "engine/update_executor.h"

namespace update {

void Cancellation::request() {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  if (running_ != nullptr) running_->cancel();
}

bool Cancellation::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

Cancellation::Running Cancellation::attach(engine::UpdateExecutor& executor) {
  std::lock_guard lock(mutex_);
  running_ = &executor;
  if (requested_) executor.cancel();
  return Running(this);
}

Cancellation::Running::~Running() {
  // Waits for a request() still inside cancel().
  std::lock_guard lock(owner_->mutex_);
  owner_->running_ = nullptr;
}

}  // namespace update
