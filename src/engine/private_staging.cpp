#include "engine/private_staging.h"

#include <string>

#include "log/log_stream.h"
#include "platform/platform.h"
#include "report/streams.h"

using brelin::filesystem::file_details;
using brelin::filesystem::file_type;
using brelin::filesystem::path;

namespace engine {

namespace {

constexpr std::uint32_t othersMayWrite = 0022;
constexpr std::uint32_t sticky = 01000;

// Why `d` may not hold our staging folder, or empty when it may.
std::string unsafeParent(const file_details& d, unsigned uid) {
  if (d.type == file_type::symlink) return "is a link";
  if (d.type != file_type::directory) return "is not a folder";
  if (d.owner != uid && d.owner != 0) return "belongs to user " + std::to_string(d.owner);
  if ((d.mode & othersMayWrite) != 0 && (d.mode & sticky) == 0) return "can be changed by other users";
  return {};
}

// Why `d` is not a private folder of ours, or empty when it is.
std::string notPrivate(const file_details& d, unsigned uid) {
  if (d.type == file_type::symlink) return "is a link";
  if (d.type != file_type::directory) return "is not a folder";
  if (d.owner != uid) return "belongs to user " + std::to_string(d.owner);
  if ((d.mode & othersMayWrite) != 0) return "can be changed by other users";
  return {};
}

path perUser(const path& p, unsigned uid) {
  path q = p;
  q.components.back() += "-" + std::to_string(uid);
  return q;
}

// Makes `p` when missing (mode 0700) and answers why it may not be used, or empty.
std::string makePrivate(const brelin::filesystem::base_filesystem& fs, const path& p, unsigned uid,
                        std::error_code& ec) {
  file_details d = fs.symlink_details(p, ec);
  if (ec) return ec.message();
  if (d.type == file_type::not_found) {
    // Another run may make it at the same moment; what counts is what is there afterwards.
    std::error_code created;
    fs.create_directory(p, brelin::filesystem::private_directory_mode, created);
    d = fs.symlink_details(p, ec);
    if (ec) return ec.message();
    if (d.type == file_type::not_found) {
      ec = created;
      return created.message();
    }
  }
  return notPrivate(d, uid);
}

// A folder of ours that others may write is closed to them: nothing they could have put in
// it is used without being checked. A sticky one (/tmp for root) is shared on purpose.
void closeIfOurs(const brelin::filesystem::base_filesystem& fs, const path& p, unsigned uid) {
  std::error_code ec;
  const file_details d = fs.symlink_details(p, ec);
  if (ec || d.type != file_type::directory || d.owner != uid || (d.mode & othersMayWrite) == 0 ||
      (d.mode & sticky) != 0) {
    return;
  }
  if (fs.set_mode(p, d.mode & ~othersMayWrite & 07777, ec)) {
    REPORT_CRUMB(Update, Info) << "Closed " << p << " to other users before staging an update in it.";
  }
}

// Tells the caller which folder was refused and why, unless the failure was the disk's.
void refuse(std::string* refusal, const path& p, const std::string& why, const std::error_code& ec) {
  if (refusal != nullptr && !ec) *refusal = p.toUnixyPath() + " " + why;
}

// `p` or, when it is not ours, its per-user sibling; both are made when missing.
std::optional<path> ownFolder(const brelin::filesystem::base_filesystem& fs, const path& p, unsigned uid,
                              std::error_code& ec, std::string* refusal) {
  closeIfOurs(fs, p, uid);
  const std::string why = makePrivate(fs, p, uid, ec);
  if (why.empty()) return p;
  const path fallback = perUser(p, uid);
  REPORT_CRUMB(Update, Warning) << p << " " << why << ", so the update stages in " << fallback << " instead.";
  closeIfOurs(fs, fallback, uid);
  const std::string fallbackWhy = makePrivate(fs, fallback, uid, ec);
  if (fallbackWhy.empty()) return fallback;
  REPORT_CRUMB(Update, Error) << fallback << " " << fallbackWhy
                              << ", so there is no private folder to stage the update in.";
  refuse(refusal, fallback, fallbackWhy, ec);
  if (!ec) ec = std::make_error_code(std::errc::permission_denied);
  return std::nullopt;
}

}  // namespace

std::optional<path> privateStagingFolder(const brelin::filesystem::base_filesystem& fs, const path& wanted,
                                         std::error_code& ec, std::string* refusal) {
  const unsigned uid = brelin::platform::effectiveUserId();
  if (wanted.components.size() < 2) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  path parent = wanted.parent_path();
  const path grandparent = parent.parent_path();
  if (!grandparent.components.empty() && !fs.recursive_mkdir(grandparent, ec)) return std::nullopt;
  // Nothing above the parent may be rearranged by anyone else.
  const path real = fs.absolute_path(grandparent, ec);
  if (ec) return std::nullopt;
  for (path above = real; !above.components.empty(); above = above.parent_path()) {
    const std::string why = unsafeParent(fs.symlink_details(above, ec), uid);
    if (ec) return std::nullopt;
    if (!why.empty()) {
      REPORT_CRUMB(Update, Error) << above << " " << why << ", so there is no private folder to stage the update in.";
      refuse(refusal, above, why, ec);
      ec = std::make_error_code(std::errc::permission_denied);
      return std::nullopt;
    }
  }

  // The parent may be shared (as /tmp is) but not someone else's to rearrange.
  if (fs.symlink_details(parent, ec).type == file_type::not_found && !ec) {
    std::error_code raced;
    fs.create_directory(parent, brelin::filesystem::private_directory_mode, raced);
  }
  closeIfOurs(fs, parent, uid);
  const std::string why = unsafeParent(fs.symlink_details(parent, ec), uid);
  if (ec) return std::nullopt;
  if (!why.empty()) {
    const path fallback = perUser(parent, uid);
    REPORT_CRUMB(Update, Warning) << parent << " " << why << ", so the update stages in " << fallback << " instead.";
    closeIfOurs(fs, fallback, uid);
    const std::string fallbackWhy = makePrivate(fs, fallback, uid, ec);
    if (!fallbackWhy.empty()) {
      REPORT_CRUMB(Update, Error) << fallback << " " << fallbackWhy
                                  << ", so there is no private folder to stage the update in.";
      refuse(refusal, fallback, fallbackWhy, ec);
      if (!ec) ec = std::make_error_code(std::errc::permission_denied);
      return std::nullopt;
    }
    parent = fallback;
  }
  return ownFolder(fs, parent / path::fromAbstractPath(wanted.components.back()), uid, ec, refusal);
}

}  // namespace engine
