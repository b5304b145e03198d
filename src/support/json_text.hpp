// JSON text rules shared by the protocol envelopes and the configuration
// file: one string escaper with the program's exact rules, and how object
// keys are matched to fields.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Appends text as a double-quoted JSON string: \" \\ \b \f \n \r \t, other
// control characters as \u00XX, and '<', '>', '&' as \u003c, \u003e, \u0026.
// Every other character is copied as it is. Bytes that are not valid UTF-8
// are written as \ufffd (the replacement character), so the result is always
// valid UTF-8 and fit for a WebSocket text message.
void appendJsonString(std::string& out, std::string_view text);

// Whether a key read from JSON names the field whose key is fieldKey,
// without regard to letter case (Unicode simple case folding, so for
// instance the Kelvin sign matches "k" and the long s matches "s").
bool jsonKeyEquals(std::string_view key, std::string_view fieldKey);

// Lenient reading of UTF-16 escapes. Boost.JSON refuses a string escape
// \uD800..\uDFFF that is not half of a high-then-low pair, and with it the
// whole document; such an escape is read as U+FFFD instead. Returns the text
// with each lone surrogate escape inside a string rewritten as \ufffd (the
// same length, so offsets keep their meaning), or nullopt when there is
// none and the text can be parsed as it is. Text outside strings and
// malformed escapes are left for the parser to judge.
std::optional<std::string> replaceLoneSurrogates(std::string_view json);

// What kind of JSON value v is, for error texts: "a string", "a number",
// "an object", "null", ...
std::string_view jsonKindName(const boost::json::value& v);

}  // namespace tarnwick
