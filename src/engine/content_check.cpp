/*
 * Counts and hashes bytes as they are added, refuses those beyond the expected size, and turns the
 * final comparison into an error code of the "content" category; reset() makes the check ready for
 * another content.
 */
#include "engine/content_check.h"

namespace engine {

namespace {

class ContentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "content"; }
  std::string message(int value) const override {
    switch (static_cast<ContentError>(value)) {
      case ContentError::longer: return "the content decodes to more bytes than the release states";
      case ContentError::different: return "the content decodes to other bytes than the release states";
    }
    return "unknown content error";
  }
};

}  // namespace

const std::error_category& contentCategory() {
  static const ContentCategory category;
  return category;
}

std::error_code make_error_code(ContentError e) { return {static_cast<int>(e), contentCategory()}; }

bool ContentCheck::add(std::string_view bytes) {
  // count_ never exceeds the size, so the subtraction cannot wrap: with size 100 and 90 counted,
  // 10 bytes pass and 11 are refused. A refusal lasts until reset().
  if (refused_ || bytes.size() > expected_.size - count_) {
    refused_ = true;
    return false;
  }
  count_ += bytes.size();
  hash_.update(bytes.data(), static_cast<unsigned long>(bytes.size()));
  return true;
}

std::error_code ContentCheck::finish() {
  if (refused_) return ContentError::longer;
  // Stored before the comparison, so received() can tell the wrong SHA-1 too.
  received_ = hash_.final();
  const bool sizeMatches = expected_.size == ExpectedContent::anySize || count_ == expected_.size;
  if (!sizeMatches || received_ != expected_.sha1) return ContentError::different;
  return {};
}

void ContentCheck::reset() {
  hash_.reset();
  count_ = 0;
  refused_ = false;
  received_.clear();
}

}  // namespace engine
