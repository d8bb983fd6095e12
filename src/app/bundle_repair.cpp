/*
 * Inspects the bundle's programs and, as a separate step, rewrites the bundle through the
 * bootstrap update. The inspection changes nothing and returns a text; the repair gets past its
 * refusals first, so no window opens and no update starts without a known release and a folder
 * this user may write. Neither function calls the other.
 */
#include "app/bundle_repair.h"

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/bundle.h"
#include "platform/installation.h"
#include "platform/platform.h"
#include "platform/program_check.h"
#include "report/streams.h"
#include "ui/desktop_window.h"
#include "update/component_tasks.h"
#include "util/escape.h"

using brelin::filesystem::path;

std::optional<std::string> bundleProblem(const Settings& settings, bool askBuild) {
  const auto bundle = update::bootstrapFolder(settings);
  if (!bundle) return std::nullopt;
  const brelin::filesystem::posix_filesystem fs;
  const path updater = brelin::platform::updaterOfBundle(*bundle);
  // The main executable is looked at first, so when both programs are broken only its problem is
  // returned.
  for (const path* program : {&settings.executablePath, &updater}) {
    if (auto problem = brelin::platform::programProblem(fs, *program)) {
      return program->components.back() + ": " + *problem;
    }
  }
  if (!askBuild) return std::nullopt;
  const auto build = brelin::platform::programBuild(updater);
  // An empty answer also differs from the version, so an updater that cannot tell its build counts
  // as a problem. The answer is cut to 64 characters before escaping, so the escaped text may be
  // longer.
  if (build == BuildConfig.version) return std::nullopt;
  // What the program printed is outside text.
  return updater.components.back() + ": it is not of this build (" + BuildConfig.version + ") but of " +
         (build ? util::escapeControl(build->substr(0, 64)) : std::string("no build it can tell"));
}

bool repairBundle(brelin::net::NetQueue& queue, const update::LauncherConfiguration& configuration, Settings& settings,
                  engine::FailureCause* cause) {
  // The entry is dereferenced below, so this test has to come first. Neither refusal writes to
  // cause: the caller sees the value it passed in.
  if (!configuration.bootstrap.entry) {
    REPORT_CRUMB(Update, Error) << "No release of the launcher bootstrap is known, so its bundle cannot be repaired.";
    return false;
  }
  if (brelin::platform::installationOf(brelin::filesystem::posix_filesystem(), settings.executablePath,
                                       brelin::platform::effectiveUserId()) !=
      brelin::platform::Installation::Writable) {
    REPORT_CRUMB(Update, Error) << "The launcher at " << settings.executablePath
                                << " cannot be changed by this user; whoever installed it must repair it.";
    return false;
  }
  REPORT_CRUMB(Update, Info) << "Repairing the launcher bootstrap with release "
                             << configuration.bootstrap.entry->versionName << ".";
  // A copy, so that verifyEverything holds for this repair alone and the configuration's entry
  // keeps its own setting.
  engine::UpdateEntry entry = *configuration.bootstrap.entry;
  entry.verifyEverything = true;
  ui::DesktopWindow window(settings.messageBoxTitle);
  const bool repaired = update::UpdateBootstrap(queue, entry, window, settings, cause);
  window.close();
  return repaired;
}
