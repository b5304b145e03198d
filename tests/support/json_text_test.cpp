#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarnwick {
namespace {

TEST(AppendJsonString, WritesStandardEscapesAndHtmlSafeCharacters) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.in;
  }
}

TEST(JsonKeyEquals, IgnoresLetterCaseOnly) {
  const struct {
    std::string key;
    std::string field;
    bool want;
  } cases[] = {
      {"backendUrl", "backendUrl", true},
      {"BACKENDURL", "backendUrl", true},
      {"backendurl", "backendUrl", true},
      {"agentTo\u212Aen", "agentToken", true},  // Kelvin sign folds to k
      {"\u017Fession", "session", true},         // long s folds to s
      {"backendUrl ", "backendUrl", false},
      {"backend_url", "backendUrl", false},
      {"backend", "backendUrl", false},
      {"", "backendUrl", false},
      {"se\u00dfion", "session", false},  // sharp s is not "ss" under simple folding
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonKeyEquals(c.key, c.field), c.want) << c.key << " vs " << c.field;
}

TEST(ReplaceLoneSurrogates, RewritesOnlyUnpairedEscapesInsideStrings) {
  const struct {
    std::string in;
    std::optional<std::string> want;  // nullopt: nothing to replace
  } cases[] = {
      {R"({"a":"plain"})", std::nullopt},
      {R"({"a":"\u00e9\n"})", std::nullopt},
      {R"({"a":"\ud83d\ude00"})", std::nullopt},  // a proper pair
      {R"({"a":"\uD83D\uDE00"})", std::nullopt},  // upper-case hex
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\uDFFF"})", R"({"a":"\ufffd"})"},  // a low surrogate alone
      {R"({"a":"x\ud800y"})", R"({"a":"x\ufffdy"})"},
      {R"({"a":"\ud800\ud800\udc00"})", R"({"a":"\ufffd\ud800\udc00"})"},  // the second high one pairs
      {R"({"a":"\udc00\ud800"})", R"({"a":"\ufffd\ufffd"})"},            // low before high is no pair
      {R"({"a":"\ud800\u0041"})", R"({"a":"\ufffd\u0041"})"},
      {R"({"\ud800":1})", R"({"\ufffd":1})"},                           // keys are strings too
      {R"({"a":"\\ud800"})", std::nullopt},   // an escaped backslash, then plain text
      {R"({"a":"\\\ud800"})", R"({"a":"\\\ufffd"})"},
      {R"({"a":"\"\ud800"})", R"({"a":"\"\ufffd"})"},  // an escaped quote keeps the string open
      {R"({"a":"\ud80"})", std::nullopt},     // malformed: left to the parser
      {R"({"a":"\ud800)", R"({"a":"\ufffd)"},  // truncated documents are the parser's to refuse
      {R"(\ud800)", std::nullopt},            // outside a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceLoneSurrogates(c.in), c.want) << c.in;
    if (c.want) {
      EXPECT_EQ(c.want->size(), c.in.size());
    }
  }
}

}  // namespace
}  // namespace tarnwick
