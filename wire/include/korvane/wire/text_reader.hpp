#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/wire/json_value.hpp"
#include "korvane/wire/read_error.hpp"

namespace korvane::wire {

// A JSON number as the text classed it.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Pull reader over one JSON text. It tracks the byte offset; positions are computed only
// when an error is made. Syntax errors are positioned as they are raised; the typed readers
// decide where their own errors land.
class TextReader {
 public:
  static constexpr int kEof = -1;
  static constexpr int kMaxDepth = 127;

  explicit TextReader(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEof; }
  void bump() { ++pos_; }
  // Skips space, tab, line feed and carriage return; returns the next byte or kEof.
  int peek_ws();

  // An error positioned just after the consumed bytes.
  ReadError error(std::string message) const;
  // An error positioned just after the next byte (which is counted), or at the end.
  ReadError peek_error(std::string message) const;
  // Positions an error that has no position yet at the current offset.
  ReadError fix(ReadError e) const;
  // Positions an error that has no position yet where it leaves the container being read:
  // after whitespace, and after the container's closing byte when that comes next.
  ReadError exit_with(ReadError e, char closer);

  // Nesting of arrays and objects that are read or kept; skipping is not limited.
  Read<void> enter();
  void leave() { ++depth_left_; }

  // Literals: the first byte has been peeked, not consumed.
  Read<void> parse_null() { return parse_ident("null"); }
  Read<bool> parse_bool();
  Read<void> parse_ident(std::string_view word);
  // At '-' or a digit.
  Read<Number> parse_number();
  // At the opening quote; the view stays valid until the next string is read.
  Read<std::string_view> parse_string();

  // Sequences, after '[' was consumed: true while another element follows (the reader then
  // stands at its first byte). The caller keeps `first`.
  Read<bool> seq_next(bool& first);
  // After the last element wanted: the closing bracket, or the error for what stands there.
  Read<void> seq_end();
  // Objects, after '{' was consumed: true with the key read while another entry follows.
  Read<bool> map_next_key(bool& first, std::string_view& key);
  Read<void> map_colon();
  Read<void> map_end();

  // Skips one well-formed value of any depth without keeping it.
  Read<void> skip_value();
  // Parses one value into a tree.
  Read<Value> parse_value();
  // After the top-level value: only whitespace may follow.
  Read<void> finish();

  // The description of the scalar standing next ("integer `5`", "sequence", ...) for a type
  // error, consuming a scalar and positioning the error after it; containers are described
  // at their opening byte without being consumed. Syntax errors are returned as they are.
  ReadError invalid_type_here(std::string_view expected);

 private:
  Read<Value> parse_value_at(int next);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth + 1;
  std::string scratch_;
};

}  // namespace korvane::wire
