// Where a problem was found while reading a JSON document. Contexts form a chain from the
// document root to the value being read; each problem is stored as (location, message)
// in a collection shared along the chain, so one pass reports every problem. A context
// lives on the stack of the reading call and must outlive its children. One thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace reflection::json {

// A context's own piece of the location: fixed text, ".key", "[index]" or "[key]".
class Segment {
 public:
  static Segment text(std::string_view t) { return Segment(Kind::Text, t, 0); }
  static Segment member(std::string_view key) { return Segment(Kind::Member, key, 0); }
  static Segment index(std::size_t i) { return Segment(Kind::Index, {}, i); }
  static Segment mapKey(std::string_view key) { return Segment(Kind::MapKey, key, 0); }

  std::string operator()() const;

 private:
  enum class Kind { Text, Member, Index, MapKey };
  Segment(Kind kind, std::string_view text, std::size_t index) : kind_(kind), text_(text), index_(index) {}
  Kind kind_;
  std::string_view text_;  // the caller's text: it outlives the context
  std::size_t index_;
};

class ParseContext {
 public:
  using Errors = std::set<std::pair<std::string, std::string>>;

  static constexpr std::string_view UNKNOWN_KEY = "Unknown key";
  static constexpr std::string_view MULTIPLE_VALUES = "Field has multiple values";
  static constexpr std::string_view EXPECTED_STRING_KEY = "Invalid component entry key, expected string";
  static constexpr std::string_view EXPECTED_UINT_VALUE = "Expected non-negative integer";
  static constexpr std::string_view EXPECTED_INT_VALUE = "Expected integer";
  static constexpr std::string_view EXPECTED_FLOAT_VALUE = "Expected floating-point number";
  static constexpr std::string_view EXPECTED_DOUBLE_VALUE = "Expected double-precision floating-point number";
  static constexpr std::string_view EXPECTED_STRING_VALUE = "Expected string value";
  static constexpr std::string_view EXPECTED_BOOL_VALUE = "Expected boolean value";
  static constexpr std::string_view EXPECTED_ENUM_VALUE = "Expected enum name";
  static constexpr std::string_view VALUE_OUT_OF_RANGE = "Value out of range";
  static constexpr std::string_view EXPECTED_OBJECT = "Expected object";
  static constexpr std::string_view EXPECTED_ARRAY = "Expected array";
  static constexpr std::string_view CANT_CREATE_COMPONENT = "Can't create component of this type";
  static constexpr std::string_view CANT_UPDATE_COMPONENT = "Can't update component of this type";
  static constexpr std::string_view INVALID_ENUM_VALUE = "Invalid enum value";

  // A located context without parent, writing to the given collection.
  ParseContext(Segment segment, Errors& errors);
  ParseContext(Segment segment, ParseContext& parent);
  ParseContext(Segment segment, ParseContext& parent, Errors& errors);
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;
  virtual ~ParseContext() = default;

  const std::string& getFullLocation();
  void storeError(std::string_view message);
  bool hasErrors() const { return !errors_->empty(); }
  const Errors& getErrors() const { return *errors_; }
  void insertAllToParent(const Errors& errors);

 protected:
  ParseContext(Segment segment, ParseContext* parent, Errors* errors, bool located);

 private:
  std::string location_;
  bool located_;
  Segment segment_;
  ParseContext* parent_;
  Errors* errors_;
};

// The root of a document read: owns its collection.
class ParseRootContext : public ParseContext {
 public:
  explicit ParseRootContext(std::string_view rootSegment);

 private:
  Errors own_;
};

// Collects a container's problems apart and hands them to the parent with pushToParent().
class ParseStagingContext : public ParseContext {
 public:
  ParseStagingContext(Segment segment, ParseContext& parent);
  void pushToParent() { insertAllToParent(own_); }

 private:
  Errors own_;
};

}  // namespace reflection::json
