// The user's update preferences from the launcher's settings files: strategy, rollout
// group and channel.
#include <json/reader.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "report/streams.h"
#include "update/launcher_configuration.h"

using brelin::filesystem::path;

namespace update {

namespace {

constexpr const char* missingGroup =
    "Failed to get clientToken from configuration, launcher updater will fall back to using stable versions instead "
    "of controlled experiment versions.";

// The group of a clientToken: the XOR of its hexadecimal digit pairs. A pair that is not
// hexadecimal contributes nothing.
unsigned int groupOfToken(const std::string& token) {
  // The token "a1b2" gives 0xa1 ^ 0xb2 = 0x13, that is 19; an empty one gives 0.
  unsigned int group = 0;
  // An odd last digit has no partner and is left out.
  for (std::size_t i = 0; i < token.size() / 2; ++i) {
    unsigned short pair = 0;
    const std::string digits = token.substr(2 * i, 2);
    if (std::sscanf(digits.c_str(), "%2hx", &pair) == 1) group ^= pair;
  }
  return group;
}

// A deviceId as JSON's conversion to an unsigned 64-bit number gives it: a fraction truncated
// toward zero (7.5 is 7), true 1 and false 0. A negative number, one of 2 to the power 64 or
// more, text, an array or an object has no such value: none.
std::optional<std::uint64_t> deviceNumber(const Json::Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isUInt64()) return v.asUInt64();
  if (v.isNumeric()) {
    const double d = v.asDouble();
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// A value of the wrong kind is taken as absent, with a line saying so.
std::string stringMember(const Json::Value& holder, const char* key) {
  const Json::Value& v = holder[key];
  // Null stands for a missing key as well as for a JSON null; neither is worth a log line.
  if (v.isNull()) return {};
  // Numbers and booleans pass as their text, so 5 is read as "5".
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  REPORT_CRUMB(Update, Warning) << "Ignoring \"" << key << "\" in the launcher settings: it is not a text";
  return {};
}

}  // namespace

int LauncherConfiguration::readUpdatePreferences(const path& file, bool isLauncherProfiles,
                                                 tessel::SelectionStrategy& strategy, unsigned int& clientGroup,
                                                 std::string& channel) {
  const brelin::filesystem::posix_filesystem fs;
  std::error_code ec;
  // Only a regular file of ours, of a bounded size: a pipe there would block the start for
  // ever, a folder or a huge file exhaust its memory.
  const std::string text = fs.read_regular_file(file, maxSettingsFileBytes, true, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 2;
  if (ec) {
    REPORT_CRUMB(Update, Warning, Error) << "Failed to read configuration file " << file << ": "
                                         << brelin::filesystem::describe_refusal(ec)
                                         << (ec == std::errc::file_too_large
                                                 ? " (" + std::to_string(maxSettingsFileBytes) + " bytes)"
                                                 : "");
    return 0;
  }

  Json::Value root;
  try {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
      REPORT_CRUMB(Update, Error) << "Failed to parse configuration file: " << errors;
      return 0;
    }
  } catch (const Json::RuntimeError& e) {
    REPORT_CRUMB(Update, Error) << "Failed to parse configuration file (RuntimeError): " << e.what();
    return 0;
  } catch (const Json::LogicError& e) {
    REPORT_CRUMB(Update, Error) << "Failed to parse configuration file (LogicError): " << e.what();
    return 0;
  }
  if (!root.isObject()) {
    REPORT_CRUMB(Update, Error) << "Failed to parse configuration file: the document is not an object";
    return 0;
  }

  bool foundGroup = false;
  if (isLauncherProfiles) {
    const std::string token = stringMember(root, "clientToken");
    if (token.empty()) {
      REPORT_CRUMB(Update, Warning) << missingGroup;
    } else {
      clientGroup = groupOfToken(token);
      foundGroup = true;
    }
  } else {
    const Json::Value& device = root["deviceId"];
    if (device.isNull()) {
      REPORT_CRUMB(Update, Warning) << missingGroup;
    } else if (const auto number = deviceNumber(device)) {
      clientGroup = static_cast<unsigned int>(*number & 0xFFFFFFFFu);  // its low 32 bits
      foundGroup = true;
    } else {
      REPORT_CRUMB(Update, Warning) << "Ignoring \"deviceId\" in the launcher settings: it is not a non-negative "
                                       "number. "
                                    << missingGroup;
    }
  }

  const std::string s = stringMember(root, "updateStrategy");
  if (s == "stable_versions") {
    strategy = tessel::SelectionStrategy::StableVersions;
  } else if (s == "snapshots") {
    strategy = tessel::SelectionStrategy::Snapshots;
  } else {
    strategy = foundGroup ? tessel::SelectionStrategy::ControlledExperiment : tessel::SelectionStrategy::StableVersions;
  }

  const Json::Value& holder = isLauncherProfiles ? root["settings"] : root;
  if (!holder.isObject()) return 0;
  const Json::Value& c = holder["channel"];
  if (!c.isString()) return 0;
  channel = c.asString();
  return 1;
}

}  // namespace update
