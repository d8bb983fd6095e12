/*
 * Builds the location of a context and files errors under it. A child keeps just its segment until
 * the first storeError() or getFullLocation(), which joins the segments up the parent chain and
 * caches the result, so values without problems build no strings. Errors land in a set, so a
 * message repeated at one location is kept once.
 */
#include "reflection/parse_context.h"

namespace reflection::json {

std::string Segment::operator()() const {
  switch (kind_) {
    case Kind::Text: return std::string(text_);
    case Kind::Member: return "." + std::string(text_);
    case Kind::Index: return "[" + std::to_string(index_) + "]";
    case Kind::MapKey: return "[" + std::string(text_) + "]";
  }
  return {};
}

ParseContext::ParseContext(Segment segment, ParseContext* parent, Errors* errors, bool located)
    : located_(located), segment_(segment), parent_(parent), errors_(errors) {
  if (located_) location_ = segment_();
}

ParseContext::ParseContext(Segment segment, Errors& errors) : ParseContext(segment, nullptr, &errors, true) {}
ParseContext::ParseContext(Segment segment, ParseContext& parent)
    : ParseContext(segment, &parent, parent.errors_, false) {}
ParseContext::ParseContext(Segment segment, ParseContext& parent, Errors& errors)
    : ParseContext(segment, &parent, &errors, false) {}

const std::string& ParseContext::getFullLocation() {
  if (!located_) {
    location_ = (parent_ != nullptr ? parent_->getFullLocation() : std::string()) + segment_();
    located_ = true;
  }
  return location_;
}

void ParseContext::storeError(std::string_view message) { errors_->emplace(getFullLocation(), std::string(message)); }

// Copies the errors; without a parent it does nothing.
void ParseContext::insertAllToParent(const Errors& errors) {
  if (parent_ != nullptr) parent_->errors_->insert(errors.begin(), errors.end());
}

// own_ is constructed after the base, so the base constructor may store its address but not use
// the set.
ParseRootContext::ParseRootContext(std::string_view rootSegment)
    : ParseContext(Segment::text(rootSegment), nullptr, &own_, false) {
  getFullLocation();
}

ParseStagingContext::ParseStagingContext(Segment segment, ParseContext& parent)
    : ParseContext(segment, &parent, &own_, false) {}

}  // namespace reflection::json
