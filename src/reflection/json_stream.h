// A pull reader of JSON text that accepts exactly the documents valueFromString accepts
// (JsonCpp's reader with its defaults and "rejectDupKeys": comments, trailing commas, its
// loose numbers, text after the root value ignored) and gives each value as JsonCpp decodes
// it, without building a tree: the caller says, object by object, what it wants to keep.
// Strings are views into the text, or into the reader's own storage when they held escapes;
// both live as long as the reader. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace reflection::json {

class JsonStream;

// A value other than an object's members: its kind, and what JsonCpp would hold for it.
struct StreamValue {
  enum Kind : std::uint8_t { Null, Bool, Int, UInt, Real, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Int
  std::uint64_t uinteger = 0;  // UInt: above the signed range
  double real = 0;             // Real
  std::string_view text;       // String
};

// Reads the members of one object: member() is called for each, in the order of the text, and
// must read the member's value with stream.value(depth, ...) once.
class MemberReader {
 public:
  virtual ~MemberReader() = default;
  virtual bool member(JsonStream& stream, std::string_view key, int depth) = 0;
  // Whether the stream checks the keys for duplicates; a reader that checks them itself
  // (sorting many keys is cheaper than hashing them) says no, and calls duplicateKey().
  virtual bool streamChecksDuplicates() const { return true; }
};

class JsonStream {
 public:
  explicit JsonStream(std::string_view text);
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  // Reads the document's root value (the rest of the text is not looked at).
  bool root(StreamValue& out, MemberReader* object);
  // Reads one value at nesting `depth`. An object goes to `object`, or is read and skipped
  // when it is null; `out` then says Object. An array is read and skipped.
  bool value(int depth, StreamValue& out, MemberReader* object);
  // For a reader that checks its keys itself: the document is not valid JSON.
  bool duplicateKey(std::string_view key);
  // The error that ended the reading, in JsonCpp's form ("* Line 1, Column 5\n  ...\n").
  const std::string& error() const { return error_; }

 private:
  enum class Token : std::uint8_t {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    String,
    Number,
    True,
    False,
    Null,
    ArraySeparator,
    MemberSeparator,
    Comment,
    EndOfStream,
    Error,
  };
  struct Lexeme {
    Token type = Token::Error;
    std::size_t start = 0;
    std::size_t end = 0;
  };
  // The keys of one object, for duplicates: a few are compared one by one, many hashed.
  class KeySet {
   public:
    bool insert(std::string_view key);
    void clear();

   private:
    std::vector<std::string_view> few_;
    std::unordered_set<std::string_view> many_;
  };

  int next();
  void skipSpaces();
  bool match(std::string_view rest);
  bool readToken(Lexeme& t);
  void skipComments(Lexeme& t);
  bool scanString();
  bool scanComment();
  bool scanNumber(bool checkInfinity);
  bool readObject(int depth, MemberReader* object);
  bool readArray(int depth);
  bool decodeString(const Lexeme& t, std::string_view& out);
  bool decodeNumber(const Lexeme& t, StreamValue& out);
  bool fail(const std::string& message, std::size_t at);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::deque<std::string> decoded_;  // strings that held escapes
  std::vector<KeySet> keys_;         // by depth
  std::string error_;
};

}  // namespace reflection::json
