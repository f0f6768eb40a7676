/*
 * Reads JSON from a text view with a single forward position, pos_, and no separate token pass.
 * Callers peek at the next byte, choose a parse method by it, and walk containers with seq_next or
 * map_next_key, which leave the closing bracket for the caller to consume. parse_value builds a
 * `Value` tree this way, and skip_value checks and discards a value. Strings with escapes share
 * one scratch buffer, so a returned view lasts only until the next string is parsed. Failures
 * travel back as a `ReadError` carrying a line and column.
 */
#include "korvane/wire/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "korvane/wire/describe.hpp"
#include "korvane/wire/unicode.hpp"

namespace korvane::wire {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Places the error at the bytes consumed so far, which suits a caller that has already stepped
// over the offending byte.
ReadError TextReader::error(std::string message) const {
  ReadError e{std::move(message)};
  return fix(std::move(e));
}

ReadError TextReader::fix(ReadError e) const {
  if (e.positioned()) return e;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = pos_ - line_start;
  return e;
}

// Reports the next, still unread byte as the culprit. Stepping forward in a copy leaves this
// reader's position alone, and at the end of the text there is nothing to step over.
ReadError TextReader::peek_error(std::string message) const {
  TextReader at = *this;
  if (at.pos_ < text_.size()) ++at.pos_;
  return at.error(std::move(message));
}

// Gives a position to an error raised about a whole container. If the closing bracket comes next
// it is consumed first, so the error points at that bracket.
ReadError TextReader::exit_with(ReadError e, char closer) {
  if (e.positioned()) return e;
  if (peek_ws() == closer) bump();
  return fix(std::move(e));
}

int TextReader::peek_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Counts down before testing, so the container that brings the budget to zero is refused: a budget
// of 3 permits two nested levels. Each successful container must be matched by leave().
Read<void> TextReader::enter() {
  if (--depth_left_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Read<void> TextReader::parse_ident(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    // The byte is consumed before it is compared, so the error column falls on the mismatch.
    char got = text_[pos_++];
    if (got != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Expects the caller to have seen `t` or `f`; any other byte fails as a mismatch with "false".
Read<bool> TextReader::parse_bool() {
  if (peek() == 't') {
    if (auto r = parse_ident("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = parse_ident("false"); !r) return std::unexpected(r.error());
  return false;
}

// Scans the token by JSON's grammar while accumulating an integer. Non-negative integers become
// U64 and negative ones I64; a fraction, an exponent or an integer too large for its type turns
// the result into F64.
Read<Number> TextReader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    bump();
  }
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
  int first = peek();
  bump();
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // JSON forbids leading zeros, so "01" fails here instead of being read as 0 with a stray 1
    // behind it.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow) {
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          // The remaining digits are still consumed after overflow, because the whole token is
          // converted again as a double.
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      bump();
    }
  } else {
    return std::unexpected(error("invalid number"));
  }

  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    bump();
    if (!is_digit(peek())) {
      return std::unexpected(peek() == kEof ? peek_error(std::string(kEofValue)) : peek_error("invalid number"));
    }
    while (is_digit(peek())) bump();
  }
  bool exponent_positive = true;
  std::size_t exponent_digits_start = 0;
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    bump();
    if (peek() == '+') {
      bump();
    } else if (peek() == '-') {
      exponent_positive = false;
      bump();
    }
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    exponent_digits_start = pos_;
    int c = peek();
    bump();
    if (!is_digit(c)) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) bump();
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::U64;
      n.u = significand;
      return n;
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::I64;
      // The magnitude 2^63 does not fit in a signed 64-bit integer, so the minimum is returned
      // directly instead of by negation.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(significand);
      return n;
    }
    // -0 stays negative zero; beyond -2^63 the number is a float.
  }

  n.kind = Number::Kind::F64;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  double value = 0;
  // Converts the original characters, sign included, so no precision is lost through the integer
  // accumulated above.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars reports overflow and underflow with the same code and leaves `value` unchanged, so
  // the two must be told apart here.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow is zero. Decide by the decimal exponent of the first
    // significant digit.
    long long magnitude = 0;
    const char* p = begin + (negative ? 1 : 0);
    bool seen_significant = false;
    long long int_digits = 0;
    long long leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) {
        if (seen_significant || *p != '0') {
          seen_significant = true;
          ++int_digits;
        }
      } else if (!seen_significant) {
        if (*p == '0') {
          ++leading_fraction_zeros;
        } else {
          seen_significant = true;
        }
      }
    }
    long long exponent = 0;
    if (exponent_digits_start != 0) {
      for (const char* q = text_.data() + exponent_digits_start; q < end; ++q) {
        // Stops adding digits once the exponent has six, which keeps a very long exponent from
        // overflowing this integer.
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (!exponent_positive) exponent = -exponent;
    }
    // For 1e400 the sum is 1 + 400 = 401, an overflow error. For 0.001e-400 it is -2 - 400 = -402,
    // which yields zero with the sign kept.
    magnitude = (int_digits > 0 ? int_digits : -leading_fraction_zeros) + exponent;
    if (seen_significant && magnitude > 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return std::unexpected(error("invalid number"));
  }
  if (std::isinf(value)) return std::unexpected(error("number out of range"));
  n.f = value;
  return n;
}

// The next byte must be the opening quote. Without escapes the result is a view into the input;
// with them it is a view into scratch_, which the next call clears. Callers that read on must copy
// the string first.
Read<std::string_view> TextReader::parse_string() {
  bump();  // opening quote
  scratch_.clear();
  bool escaped = false;  // scratch_ holds the text read so far once an escape was met
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view tail = text_.substr(run, pos_ - run);
      ++pos_;
      if (!escaped) return tail;
      scratch_.append(tail);
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t i = pos_;
      // Decoding uses a copy of the position, so a malformed sequence advances pos_ by just one
      // byte and the error column marks its start.
      if (!unicode::next_code_point(text_, i)) {
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      pos_ = i;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // Saves the plain stretch before the backslash; `run` is set again after the escape so that
    // nothing is copied twice.
    scratch_.append(text_.substr(run, pos_ - run));
    escaped = true;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [this]() -> Read<char32_t> {
          if (pos_ + 4 > text_.size()) {
            // With fewer than four characters left, the error is placed at the end of the text.
            pos_ = text_.size();
            return std::unexpected(error(std::string(kEofString)));
          }
          char32_t n = 0;
          for (int k = 0; k < 4; ++k) {
            int v = hex_value(static_cast<unsigned char>(text_[pos_++]));
            if (v < 0) return std::unexpected(error("invalid escape"));
            n = (n << 4) | static_cast<char32_t>(v);
          }
          return n;
        };
        auto first_unit = hex4();
        if (!first_unit) return std::unexpected(first_unit.error());
        char32_t n = *first_unit;
        if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (n >= 0xD800 && n <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
            if (text_[pos_++] != want) return std::unexpected(error("unexpected end of hex escape"));
          }
          auto second_unit = hex4();
          if (!second_unit) return std::unexpected(second_unit.error());
          char32_t low = *second_unit;
          if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(scratch_, n);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
    run = pos_;
  }
}

// Returns true with the next element's first byte unread, or false with `]` unread. The caller
// starts `first` as true, and it is cleared here so that later elements require a comma. In "[,1]"
// the comma is passed on as the start of a value and is rejected by the value parser.
Read<bool> TextReader::seq_next(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c == kEof) {
    return std::unexpected(peek_error(std::string(kEofList)));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  // Reached with `]` only after a comma was consumed, as in "[1,]".
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c == kEof) return std::unexpected(peek_error(std::string(kEofValue)));
  return true;
}

// Closes a sequence whose reader expects no more elements, and consumes the `]`. A comma followed
// by another element is therefore an error, reported differently from a mere trailing comma.
Read<void> TextReader::seq_end() {
  int c = peek_ws();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == ',') {
    bump();
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c == kEof) return std::unexpected(peek_error(std::string(kEofList)));
  return std::unexpected(peek_error("trailing characters"));
}

// Works like seq_next but also reads the key, leaving the colon for map_colon. `key` is set only
// when the result is true, and it may refer to scratch_, so it must be used or copied before
// another string is parsed.
Read<bool> TextReader::map_next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    bump();
    c = peek_ws();
  } else if (c == kEof) {
    return std::unexpected(peek_error(std::string(kEofObject)));
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(peek_error("expected `,` or `}`"));
  }
  if (c == '"') {
    auto k = parse_string();
    if (!k) return std::unexpected(k.error());
    key = *k;
    return true;
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c == kEof) return std::unexpected(peek_error(std::string(kEofValue)));
  return std::unexpected(peek_error("key must be a string"));
}

Read<void> TextReader::map_colon() {
  int c = peek_ws();
  if (c == ':') {
    bump();
    return {};
  }
  if (c == kEof) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("expected `:`"));
}

// Consumes the `}` of an object that should have no further entries. Any comma is reported as
// trailing, without looking at what follows it.
Read<void> TextReader::map_end() {
  int c = peek_ws();
  if (c == '}') {
    bump();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c == kEof) return std::unexpected(peek_error(std::string(kEofObject)));
  return std::unexpected(peek_error("trailing characters"));
}

// Checks syntax as strictly as parse_value but builds nothing. It does not call enter(), so the
// recursion limit does not apply to skipped data.
Read<void> TextReader::skip_value() {
  // Iterative, so that no depth of a skipped value can exhaust the stack: `open` holds one
  // byte per enclosing container.
  std::string open;
  std::vector<bool> first_flags;
  std::string_view ignored_key;
  for (;;) {
    // Read one value start.
    int c = peek_ws();
    switch (c) {
      case 'n':
        if (auto r = parse_null(); !r) return r;
        break;
      case 't':
      case 'f':
        if (auto r = parse_bool(); !r) return std::unexpected(r.error());
        break;
      case '"':
        if (auto r = parse_string(); !r) return std::unexpected(r.error());
        break;
      case '[':
      case '{':
        bump();
        open += static_cast<char>(c);
        first_flags.push_back(true);
        break;
      case kEof:
        return std::unexpected(peek_error(std::string(kEofValue)));
      default:
        if (c == '-' || is_digit(c)) {
          if (auto r = parse_number(); !r) return std::unexpected(r.error());
        } else {
          return std::unexpected(peek_error("expected value"));
        }
    }
    // Advance to the next value to read, closing finished containers.
    for (;;) {
      if (open.empty()) return {};
      bool first = first_flags.back();
      // `first` is a local copy because an element of `vector<bool>` cannot bind to `bool&`; it is
      // written back below. In `{"a":[1]}` this step reads the key, then finds the 1, then closes
      // the array and the object in turn.
      Read<bool> more = open.back() == '[' ? seq_next(first) : map_next_key(first, ignored_key);
      if (!more) return std::unexpected(more.error());
      first_flags.back() = first;
      if (*more) {
        if (open.back() == '{') {
          if (auto r = map_colon(); !r) return r;
        }
        break;
      }
      bump();  // the closing bracket
      open.pop_back();
      first_flags.pop_back();
    }
  }
}

Read<Value> TextReader::parse_value() { return parse_value_at(peek_ws()); }

// `c` must be the next unread byte, with white space already skipped. Arrays and objects recurse,
// and enter() bounds how deep that goes.
Read<Value> TextReader::parse_value_at(int c) {
  switch (c) {
    case 'n':
      if (auto r = parse_null(); !r) return std::unexpected(r.error());
      return Value{};
    case 't':
    case 'f': {
      auto r = parse_bool();
      if (!r) return std::unexpected(r.error());
      return Value{*r};
    }
    case '"': {
      auto r = parse_string();
      if (!r) return std::unexpected(r.error());
      return Value{std::string(*r)};
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      bump();
      Array items;
      bool first = true;
      for (;;) {
        auto more = seq_next(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // A plain peek is enough because seq_next has already skipped white space; after a colon,
        // peek_ws is needed.
        auto item = parse_value_at(peek());
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      bump();
      leave();
      return Value{std::move(items)};
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      bump();
      Object entries;
      bool first = true;
      std::string_view key;
      for (;;) {
        auto more = map_next_key(first, key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The key must be copied before the value is parsed, since a string inside that value
        // would clear the buffer the key may refer to.
        std::string owned(key);
        if (auto r = map_colon(); !r) return std::unexpected(r.error());
        auto item = parse_value_at(peek_ws());
        if (!item) return std::unexpected(item.error());
        // Repeated keys are all kept, in input order.
        entries.emplace_back(std::move(owned), std::move(*item));
      }
      bump();
      leave();
      return Value{std::move(entries)};
    }
    case kEof:
      return std::unexpected(peek_error(std::string(kEofValue)));
    default:
      if (c == '-' || is_digit(c)) {
        auto r = parse_number();
        if (!r) return std::unexpected(r.error());
        switch (r->kind) {
          case Number::Kind::U64: return Value{r->u};
          case Number::Kind::I64: return Value{r->i};
          case Number::Kind::F64: return Value{r->f};
        }
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Read<void> TextReader::finish() {
  if (peek_ws() != kEof) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Builds a type error that describes what stands at the current position. Scalars are consumed so
// they can be quoted, which puts the error after them; for arrays and objects the bracket stays
// unread. A malformed scalar returns its own syntax error instead.
ReadError TextReader::invalid_type_here(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      if (auto r = parse_null(); !r) return r.error();
      found = "null";
      break;
    case 't':
    case 'f': {
      auto r = parse_bool();
      if (!r) return r.error();
      found = *r ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto r = parse_string();
      if (!r) return r.error();
      found = describe_string(*r);
      break;
    }
    case '[':
      return error(invalid_type("sequence", expected));
    case '{':
      return error(invalid_type("map", expected));
    case kEof:
      return peek_error(std::string(kEofValue));
    default:
      if (c == '-' || is_digit(c)) {
        auto r = parse_number();
        if (!r) return r.error();
        switch (r->kind) {
          case Number::Kind::U64: found = describe_u64(r->u); break;
          case Number::Kind::I64: found = describe_i64(r->i); break;
          case Number::Kind::F64: found = describe_f64(r->f); break;
        }
        break;
      }
      return peek_error("expected value");
  }
  return error(invalid_type(found, expected));
}

// Accepts exactly one value with optional white space around it, so "1 2" fails in finish().
Read<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto v = reader.parse_value();
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return v;
}

// Searches in order, so the first of any repeated keys wins. A null result means either that the
// key is absent or that this is not an object. The pointer refers to an entry held by this value
// and must not outlive it.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace korvane::wire
