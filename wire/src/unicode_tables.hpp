/*
 * Declares tables of inclusive code point ranges and their sizes, which in_ranges needs sorted by
 * first.
 */
#pragma once

#include <cstddef>

namespace korvane::wire::unicode {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CodePointRange kPrintable[];
extern const std::size_t kPrintableSize;
extern const CodePointRange kGraphemeExtend[];
extern const std::size_t kGraphemeExtendSize;

}  // namespace korvane::wire::unicode
