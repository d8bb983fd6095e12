#include "ui/transfer_figures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace ui {

namespace {

// Written alike in every locale: the programs take theirs from the environment.
std::string decimal(double value, int digits) {
  std::array<char, 32> buffer{};
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, digits);
  return error == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

struct Unit {
  double size;
  const char* name;
};

// Decimal units, as disks and downloads are counted.
Unit unitFor(double bytes) {
  if (bytes >= 1e9) return {1e9, "GB"};
  if (bytes >= 1e6) return {1e6, "MB"};
  return {1e3, "kB"};
}

// Three figures at most: one decimal below 100 ("12.3"), none from there on ("305").
std::string amount(double value) {
  const double tenths = std::round(value * 10) / 10;
  return tenths < 100 ? decimal(tenths, 1) : decimal(std::round(value), 0);
}

std::string speed(double bytesPerSecond) {
  const Unit unit = unitFor(bytesPerSecond);
  const double value = bytesPerSecond / unit.size;
  const double tenths = std::round(value * 10) / 10;
  return (tenths < 10 ? decimal(tenths, 1) : decimal(std::round(value), 0)) + " " + unit.name + "/s";
}

// Seconds up to 99, minutes up to 99, then hours and minutes.
std::string timeLeft(double seconds) {
  const auto whole = std::max(1LL, std::llround(seconds));
  if (whole < 100) return std::to_string(whole) + " s left";
  const long long minutes = std::llround(static_cast<double>(whole) / 60);
  if (minutes < 100) return std::to_string(minutes) + " min left";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

}  // namespace

std::string formatTransfer(std::int64_t done, std::int64_t total, std::optional<double> bytesPerSecond) {
  const auto d = static_cast<double>(std::max<std::int64_t>(done, 0));
  const auto t = static_cast<double>(std::max<std::int64_t>(total, 0));
  const Unit unit = unitFor(std::max(t, d));
  std::string text = total > 0 ? amount(d / unit.size) + " of " + amount(t / unit.size) + " " + unit.name
                               : amount(d / unit.size) + " " + unit.name;
  if (bytesPerSecond && *bytesPerSecond > 0 && std::isfinite(*bytesPerSecond)) {
    text += " \u00b7 " + speed(*bytesPerSecond);
    if (total > 0 && done < total) text += " \u00b7 " + timeLeft((t - d) / *bytesPerSecond);
  }
  return text;
}

std::optional<std::string> TransferMeter::update(std::int64_t done, std::int64_t total, Clock::time_point now) {
  if (!samples_.empty() && done < samples_.back().second) reset();  // a new download
  // A few samples a second are enough to measure the speed by.
  if (samples_.empty() || now - samples_.back().first >= interval / 2) samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_[1].first >= window) samples_.pop_front();

  const bool lastOfIt = total > 0 && done >= total && shownDone_ != done;
  if (shown_ && now - *shown_ < interval && !lastOfIt) return std::nullopt;
  shown_ = now;
  shownDone_ = done;
  std::optional<double> rate;
  const auto& [since, doneThen] = samples_.front();
  const double span = std::chrono::duration<double>(now - since).count();
  // Less than a second says little about the speed.
  if (span >= 1.0) rate = static_cast<double>(done - doneThen) / span;
  return formatTransfer(done, total, rate);
}

void TransferMeter::reset() {
  samples_.clear();
  shown_.reset();
  shownDone_ = -1;
}

}  // namespace ui
