// What a content must be, as the release states it (its SHA-1 and size), and the check of
// bytes against it as they come in order: bytes that would pass the size are refused, and
// the verdict compares size and SHA-1. The error of a content that is not what it must be
// (its copy on the server is damaged). Values; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/sha1.h"

namespace engine {

// A content that is not the file the release states: the copy the server publishes (or the
// stream it decodes from) is damaged.
enum class ContentError { longer = 1, different = 2 };
const std::error_category& contentCategory();
std::error_code make_error_code(ContentError e);

}  // namespace engine

template <>
struct std::is_error_code_enum<engine::ContentError> : std::true_type {};

namespace engine {

struct ExpectedContent {
  static constexpr std::uint64_t anySize = ~std::uint64_t{0};
  std::string sha1;
  std::uint64_t size = anySize;
};

class ContentCheck {
 public:
  explicit ContentCheck(ExpectedContent expected) : expected_(std::move(expected)) {}
  // False, refusing them, for bytes that would pass the size.
  bool add(std::string_view bytes);
  std::error_code finish();
  void reset();
  std::uint64_t count() const { return count_; }
  const ExpectedContent& expected() const { return expected_; }
  // The SHA-1 of the bytes so far, as finish() compared it (after finish()).
  const std::string& received() const { return received_; }

 private:
  ExpectedContent expected_;
  SHA1 hash_;
  std::uint64_t count_ = 0;
  bool refused_ = false;
  std::string received_;
};

}  // namespace engine
