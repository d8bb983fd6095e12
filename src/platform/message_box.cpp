// Message boxes: the installed presenter when it can show one, else the terminal form (the
// warning on standard error). The log tells what the player was shown either way.
#include <atomic>

#include "log/log_stream.h"
#include "platform/output_line.h"
#include "platform/platform.h"
#include "util/escape.h"

namespace brelin::platform {

namespace {
std::atomic<MessageBoxPresenter> presenter{nullptr};
}  // namespace

void setMessageBoxPresenter(MessageBoxPresenter p) { presenter.store(p); }

void showMessageBox(std::string text, std::string title, MessageLevel level) {
  // The text may name a folder given on the command line; its lines are ours.
  text = util::escapeControl(text, true);
  title = util::escapeControl(title);
  logging::log(logging::Severity::Error, __FILE__, __LINE__) << title << ": " << text;
  if (const MessageBoxPresenter show = presenter.load(); show != nullptr && show(text, title, level)) return;
  printLine(Stream::Error, title + ": " + text);
}

}  // namespace brelin::platform
