// Unicode character classes and case mappings, answered from tables built
// from the Unicode Character Database, so that every platform gives the
// same answers without a Unicode library at run time.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::unicode {

// The White_Space property (ASCII space and controls \t..\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isWhiteSpace(char32_t c);
// General category L: letters of every script.
bool isLetter(char32_t c);
// General category Nd: decimal digits of every script.
bool isDecimalDigit(char32_t c);
// Shown as itself in a quoted text: a letter, mark, number, punctuation or
// symbol, or the ASCII space. Other spaces, controls, format characters,
// surrogates, private-use and unassigned code points are not.
bool isPrintable(char32_t c);

// text without its leading and trailing White_Space characters.
std::string_view trimSpace(std::string_view text);

// Simple case folding (one code point to one): characters that differ only
// in case fold to the same code point, e.g. 'Σ', 'σ' and 'ς' to 'σ'.
// Characters without a folding map to themselves.
char32_t simpleFold(char32_t c);
// Whether two UTF-8 texts are equal under simple case folding, character by
// character ("ΣΑΣ" and "σας" are; "ß" and "ss" are not). Bytes that are not
// valid UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);
// The simple lower-case mapping; itself when there is none.
char32_t toLower(char32_t c);
// Each character of a UTF-8 text lower-cased; invalid bytes stay as they are.
std::string toLower(std::string_view text);

}  // namespace tarnwick::unicode
