// The grammar is JsonCpp's own (1.9.5), step for step, with its quirks: "/*/" is a whole
// comment, a comment after a member swallows the token that follows it, "-" alone is the
// number 0 and "+1" a double, NUL ends the text.
#include "reflection/json_stream.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace reflection::json {
namespace {

// JsonCpp throws beyond this many nested values; here the document is refused.
constexpr int maxDepth = 1000;

// Takes an int so that the 0 that the scanners get at the end of the text, and bytes above 0x7F,
// can be passed as they are.
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; decodeString tests for it before adding the digit
// to the code unit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by range: 0x20AC takes the third branch and becomes E2 82 AC. An
// unpaired low surrogate is encoded there too, as three bytes. Above 0x10FFFF nothing is appended,
// but the largest value a surrogate pair can give is exactly 0x10FFFF.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp <= 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0 | (0x1F & (cp >> 6)));
    out += static_cast<char>(0x80 | (0x3F & cp));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (0xF & (cp >> 12)));
    out += static_cast<char>(0x80 | (0x3F & (cp >> 6)));
    out += static_cast<char>(0x80 | (0x3F & cp));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (0x7 & (cp >> 18)));
    out += static_cast<char>(0x80 | (0x3F & (cp >> 12)));
    out += static_cast<char>(0x80 | (0x3F & (cp >> 6)));
    out += static_cast<char>(0x80 | (0x3F & cp));
  }
}

// Doubles are read as the C locale writes them, whatever the process's locale.
locale_t cLocale() {
  // Created on first use, with the language's guarantee that threads racing here initialize it
  // once, and kept for the life of the process.
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

// Returns false when the key is already there. The set keeps views, so the keys must stay in place
// while the object is read; they point into the text or into decoded_.
bool JsonStream::KeySet::insert(std::string_view key) {
  constexpr std::size_t few = 8;
  if (many_.empty()) {
    for (const std::string_view k : few_) {
      if (k == key) return false;
    }
    if (few_.size() < few) {
      few_.push_back(key);
      return true;
    }
    // The ninth distinct key moves the set over to hashing. From then on many_ is not empty, which
    // is what sends later calls straight to the last line.
    many_.insert(few_.begin(), few_.end());
  }
  return many_.insert(key).second;
}

// Both containers have to be emptied: a leftover in many_ would skip the short list and report
// keys of an earlier object. The vector keeps its capacity for the next object at this depth.
void JsonStream::KeySet::clear() {
  few_.clear();
  many_.clear();
}

// Drops a UTF-8 byte order mark, so offsets and the columns in errors count from the character
// after it.
JsonStream::JsonStream(std::string_view text) : text_(text) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
}

// Gives 0 at the end without moving, and also for a NUL byte, which it does consume. The cast
// keeps bytes above 0x7F from turning negative.
int JsonStream::next() { return pos_ == text_.size() ? 0 : static_cast<unsigned char>(text_[pos_++]); }

void JsonStream::skipSpaces() {
  while (pos_ != text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

// Moves forward only on a full match. The size is compared first, since substr would otherwise
// just return a shorter piece.
bool JsonStream::match(std::string_view rest) {
  if (text_.size() - pos_ < rest.size() || text_.substr(pos_, rest.size()) != rest) return false;
  pos_ += rest.size();
  return true;
}

// Reads one token and leaves pos_ right behind it. The end of the text is a successful token,
// EndOfStream, so callers must look at the type and not just at the result.
bool JsonStream::readToken(Lexeme& t) {
  skipSpaces();
  t.start = pos_;
  bool ok = true;
  switch (next()) {
    case '{': t.type = Token::ObjectBegin; break;
    case '}': t.type = Token::ObjectEnd; break;
    case '[': t.type = Token::ArrayBegin; break;
    case ']': t.type = Token::ArrayEnd; break;
    case '"':
      t.type = Token::String;
      ok = scanString();
      break;
    case '/':
      t.type = Token::Comment;
      ok = scanComment();
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      t.type = Token::Number;
      // The switch has already consumed the first digit, so the scan goes on from the second
      // character.
      scanNumber(false);
      break;
    case '-':
    case '+':
      t.type = Token::Number;
      ok = scanNumber(true);  // "-Infinity" is not taken
      break;
    case 't':
      t.type = Token::True;
      ok = match("rue");
      break;
    case 'f':
      t.type = Token::False;
      ok = match("alse");
      break;
    case 'n':
      t.type = Token::Null;
      ok = match("ull");
      break;
    case ',': t.type = Token::ArraySeparator; break;
    case ':': t.type = Token::MemberSeparator; break;
    case 0: t.type = Token::EndOfStream; break;
    default: ok = false; break;
  }
  // Callers reuse a Lexeme, so a failed read must overwrite the type; an unfinished comment left
  // as Comment would keep the loop in skipComments going.
  if (!ok) t.type = Token::Error;
  t.end = pos_;
  return ok;
}

void JsonStream::skipComments(Lexeme& t) {
  do {
    readToken(t);
  } while (t.type == Token::Comment);
}

// Finds the closing quote without decoding; pos_ stands behind the opening one. Escapes are
// checked later by decodeString. An unterminated string moves pos_ to the end of the text.
bool JsonStream::scanString() {
  const char* p = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  while (p != end) {
    const char c = *p++;
    if (c == '"') {
      pos_ = static_cast<std::size_t>(p - text_.data());
      return true;
    }
    if (c == '\\' && p != end) ++p;
  }
  pos_ = text_.size();
  return false;
}

bool JsonStream::scanComment() {
  const int c = next();
  if (c == '*') {
    while (pos_ + 1 < text_.size()) {
      if (next() == '*' && text_[pos_] == '/') break;
    }
    return next() == '/';
  }
  if (c != '/') return false;
  while (pos_ != text_.size()) {
    const int d = next();
    if (d == '\n') break;
    if (d == '\r') {
      // Takes "\r\n" as a single line end. A line comment may also be closed by the end of the
      // text.
      if (pos_ != text_.size() && text_[pos_] == '\n') next();
      break;
    }
  }
  return true;
}

// Finds only how far the number reaches; decodeNumber decides whether it is one. "1.5e" is
// therefore scanned whole and refused later.
bool JsonStream::scanNumber(bool checkInfinity) {
  std::size_t p = pos_;
  if (checkInfinity && p != text_.size() && text_[p] == 'I') {
    pos_ = p + 1;
    return false;
  }
  // Each step looks at the next character and stops in front of the first that does not fit.
  auto step = [&] { return (pos_ = p) < text_.size() ? static_cast<unsigned char>(text_[p++]) : 0; };
  // A digit as the starting value makes the first loop read at least one character. For "12," pos_
  // follows the character held in c and ends at 2, on the comma.
  int c = '0';
  while (isDigit(c)) c = step();
  if (c == '.') {
    c = step();
    while (isDigit(c)) c = step();
  }
  if (c == 'e' || c == 'E') {
    c = step();
    if (c == '+' || c == '-') c = step();
    while (isDigit(c)) c = step();
  }
  return true;
}

bool JsonStream::fail(const std::string& message, std::size_t at) {
  // The first error is kept; whatever is reported while the nested calls unwind does not replace
  // it.
  if (!error_.empty()) return false;
  int line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
    // In "\r\n" the '\r' is passed over and the '\n' counts the line, so the pair is one line
    // break.
    if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
      ++line;
      lineStart = i + 1;
    }
  }
  error_ =
      "* Line " + std::to_string(line) + ", Column " + std::to_string(at - lineStart + 1) + "\n  " + message + "\n";
  return false;
}

// Starts again from the beginning when called twice. decoded_ is left alone, so strings handed out
// by an earlier call stay valid.
bool JsonStream::root(StreamValue& out, MemberReader* object) {
  pos_ = 0;
  error_.clear();
  return value(0, out, object);
}

bool JsonStream::value(int depth, StreamValue& out, MemberReader* object) {
  // Checked before a token is read, which bounds the recursion: depths 0 to 999 are read, and a
  // value at depth 1000 is refused.
  if (depth >= maxDepth) return fail("Exceeded stackLimit in readValue().", pos_);
  Lexeme t;
  skipComments(t);
  out = StreamValue{};
  switch (t.type) {
    case Token::ObjectBegin: out.kind = StreamValue::Object; return readObject(depth, object);
    case Token::ArrayBegin: out.kind = StreamValue::Array; return readArray(depth);
    case Token::Number: return decodeNumber(t, out);
    case Token::String: out.kind = StreamValue::String; return decodeString(t, out.text);
    case Token::True:
    case Token::False:
      out.kind = StreamValue::Bool;
      out.boolean = t.type == Token::True;
      return true;
    // out was reset above and its kind is already Null.
    case Token::Null: return true;
    default: return fail("Syntax error: value, object or array expected.", t.start);
  }
}

// Called with the opening brace consumed. Each nesting depth has its own key set, because an outer
// object is still collecting keys while an inner one is read; siblings reuse the set after
// clear().
bool JsonStream::readObject(int depth, MemberReader* object) {
  const bool checkKeys = object == nullptr || object->streamChecksDuplicates();
  if (checkKeys) {
    if (keys_.size() <= static_cast<std::size_t>(depth)) keys_.resize(static_cast<std::size_t>(depth) + 1);
    keys_[static_cast<std::size_t>(depth)].clear();
  }
  Lexeme name;
  while (readToken(name)) {
    bool ok = true;
    while (name.type == Token::Comment && ok) ok = readToken(name);
    if (!ok) break;
    if (name.type == Token::ObjectEnd) return true;  // an empty object, or a trailing comma
    if (name.type != Token::String) break;
    std::string_view key;
    if (!decodeString(name, key)) return false;
    // Looked up by index each time: reading a nested value can grow keys_ and move its elements,
    // so a reference kept across the loop would dangle.
    if (checkKeys && !keys_[static_cast<std::size_t>(depth)].insert(key)) {
      return fail("Duplicate key: '" + std::string(key) + "'", name.start);
    }
    Lexeme colon;
    if (!readToken(colon) || colon.type != Token::MemberSeparator) {
      return fail("Missing ':' after object member name", colon.start);
    }
    if (object != nullptr) {
      // The reader has to consume exactly the value, because the next token read here must be the
      // one after it.
      if (!object->member(*this, key, depth + 1)) return false;
    } else {
      // A skipped value is still read in full, so bad escapes, bad numbers and duplicate keys
      // inside it fail the document too.
      StreamValue skipped;
      if (!value(depth + 1, skipped, nullptr)) return false;
    }
    Lexeme comma;
    if (!readToken(comma) ||
        (comma.type != Token::ObjectEnd && comma.type != Token::ArraySeparator && comma.type != Token::Comment)) {
      return fail("Missing ',' or '}' in object declaration", comma.start);
    }
    // Comments may follow; so does, unread, whatever token comes after them.
    bool more = true;
    while (comma.type == Token::Comment && more) more = readToken(comma);
    if (comma.type == Token::ObjectEnd) return true;
  }
  // Reached when the next name cannot be read or is neither a string nor a closing brace, which
  // includes the end of the text.
  return fail("Missing '}' or object member name", name.start);
}

bool JsonStream::readArray(int depth) {
  for (;;) {
    skipSpaces();
    if (pos_ != text_.size() && text_[pos_] == ']') {  // an empty array, or a trailing comma
      Lexeme end;
      readToken(end);
      return true;
    }
    StreamValue item;
    if (!value(depth + 1, item, nullptr)) return false;
    Lexeme t;
    bool ok = readToken(t);
    while (t.type == Token::Comment && ok) ok = readToken(t);
    if (!ok || (t.type != Token::ArraySeparator && t.type != Token::ArrayEnd)) {
      return fail("Missing ',' or ']' in array declaration", t.start);
    }
    if (t.type == Token::ArrayEnd) return true;
  }
}

bool JsonStream::duplicateKey(std::string_view key) { return fail("Duplicate key: '" + std::string(key) + "'", 0); }

// Expects a token from scanString, so both quotes are present and cutting off two characters
// cannot underflow. Without escapes the result is a view into the text and nothing is copied.
bool JsonStream::decodeString(const Lexeme& t, std::string_view& out) {
  const std::string_view body = text_.substr(t.start + 1, t.end - t.start - 2);
  if (body.find('\\') == std::string_view::npos && body.find('"') == std::string_view::npos) {
    out = body;
    return true;
  }
  // Growing a deque at its end leaves the existing strings where they are, so views given out
  // earlier hold. In a vector, short strings would move together with their characters.
  std::string& decoded = decoded_.emplace_back();
  decoded.reserve(body.size());
  std::size_t i = 0;
  const std::size_t end = body.size();
  // Reads four hex digits at i and moves past them: "00e9" gives 0xE9.
  auto unicodeEscape = [&](unsigned& unit) {
    if (end - i < 4) return fail("Bad unicode escape sequence in string: four digits expected.", t.start);
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(body[i++]);
      if (h < 0) return fail("Bad unicode escape sequence in string: hexadecimal digit expected.", t.start);
      unit = unit * 16 + static_cast<unsigned>(h);
    }
    return true;
  };
  while (i != end) {
    const char c = body[i++];
    if (c == '"') break;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (i == end) return fail("Empty escape sequence in string", t.start);
    switch (body[i++]) {
      case '"': decoded += '"'; break;
      case '/': decoded += '/'; break;
      case '\\': decoded += '\\'; break;
      case 'b': decoded += '\b'; break;
      case 'f': decoded += '\f'; break;
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 't': decoded += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!unicodeEscape(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The second half of the pair is taken as it comes, as JsonCpp takes it.
          if (end - i < 6) return fail("additional six characters expected to parse unicode surrogate pair.", t.start);
          if (body[i++] != '\\' || body[i++] != 'u') {
            return fail("expecting another \\u token to begin the second half of a unicode surrogate pair", t.start);
          }
          unsigned low = 0;
          if (!unicodeEscape(low)) return false;
          // Ten bits come from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
        }
        appendUtf8(decoded, cp);
        break;
      }
      default: return fail("Bad escape sequence in string", t.start);
    }
  }
  out = decoded;
  return true;
}

// Tries an exact integer first and falls back to a double for a fraction, an exponent, a leading
// '+' or a value beyond 64 bits.
bool JsonStream::decodeNumber(const Lexeme& t, StreamValue& out) {
  const std::string_view n = text_.substr(t.start, t.end - t.start);
  const bool negative = n[0] == '-';
  constexpr auto positiveThreshold = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr unsigned positiveLast = std::numeric_limits<std::uint64_t>::max() % 10;
  constexpr auto negativeThreshold = static_cast<std::uint64_t>(-(std::numeric_limits<std::int64_t>::min() / 10));
  constexpr auto negativeLast = static_cast<unsigned>(-(std::numeric_limits<std::int64_t>::min() % 10));
  const std::uint64_t threshold = negative ? negativeThreshold : positiveThreshold;
  const unsigned maxLast = negative ? negativeLast : positiveLast;
  std::uint64_t value = 0;
  bool integral = true;
  for (std::size_t i = negative ? 1 : 0; i < n.size(); ++i) {
    const char c = n[i];
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Stops before value * 10 + digit could overflow. At the threshold one more digit is allowed,
    // and only up to maxLast: 18446744073709551615 stays an integer, while the same number ending
    // in 6 becomes a double.
    if (!isDigit(c) || (value >= threshold && (value > threshold || i + 1 != n.size() || digit > maxLast))) {
      integral = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (integral) {
    if (negative) {
      out.kind = StreamValue::Int;
      // Negates in two parts because 9223372036854775808 does not fit a signed 64-bit integer:
      // -922337203685477580 * 10 - 8 reaches the minimum without overflow.
      out.integer = -static_cast<std::int64_t>(value / 10) * 10 - static_cast<std::int64_t>(value % 10);
    } else if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.kind = StreamValue::Int;
      out.integer = static_cast<std::int64_t>(value);
    } else {
      out.kind = StreamValue::UInt;
      out.uinteger = value;
    }
    return true;
  }
  // As a C++ stream reads a double: the whole text, and finite.
  const std::string copy(n);
  char* stop = nullptr;
  const double d = ::strtod_l(copy.c_str(), &stop, cLocale());
  // Refuses a text with no number ("+"), one with a rest ("1.5e" stops at the 'e') and one too
  // large for a double ("1e999").
  if (stop == copy.c_str() || *stop != '\0' || std::isinf(d)) return fail("'" + copy + "' is not a number.", t.start);
  out.kind = StreamValue::Real;
  out.real = d;
  return true;
}

}  // namespace reflection::json
