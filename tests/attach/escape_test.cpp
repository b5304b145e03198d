// The escape watcher: tilde then full stop at the start of a line leaves;
// everything else is sent as typed, and its state runs across reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attach/escape.hpp"

namespace tarnwick {
namespace {

struct Step {
  std::string in;
  std::string send;
  bool escaped = false;
};

struct EscapeCase {
  const char* label;
  std::vector<Step> reads;  // one entry per read, fed to one watcher
};

TEST(EscapeWatcher, FollowsItsTableAcrossReads) {
  const std::vector<EscapeCase> cases = {
      {"first keys of the attach", {{"~.", "", true}}},
      {"after a carriage return", {{"ls\r~.", "ls\r", true}}},
      {"after a line feed", {{"a\n~.", "a\n", true}}},
      {"mid-line both are sent", {{"a~.", "a~.", false}}},
      {"a doubled tilde sends one and ends the line start", {{"~~.", "~.", false}}},
      {"tilde then another byte sends both", {{"~x.", "~x.", false}}},
      {"tilde then carriage return starts a new line", {{"~\r~.", "~\r", true}}},
      {"tilde then line feed starts a new line", {{"~\n~x", "~\n~x", false}}},
      {"bytes after the escape are dropped", {{"~.rm -rf\r", "", true}}},
      {"a pasted block escapes at its line", {{"echo 1\recho 2\r~.echo 3\r", "echo 1\recho 2\r", true}}},
      {"a held tilde released by the next read", {{"~", "", false}, {"x", "~x", false}}},
      {"a held tilde completed by the next read", {{"ab\r~", "ab\r", false}, {".", "", true}}},
      {"a held tilde doubled by the next read", {{"~", "", false}, {"~.", "~.", false}}},
      {"line start carries across reads", {{"pwd\r", "pwd\r", false}, {"~.", "", true}}},
      {"mid-line carries across reads", {{"pwd", "pwd", false}, {"~.", "~.", false}}},
      {"other control bytes do not start a line", {{"\x03~.", "\x03~.", false}}},
      {"empty reads change nothing", {{"", "", false}, {"~", "", false}, {"", "", false}, {".", "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    escapeWatcher watcher = newEscapeWatcher();
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      auto outcome = watcher.process(c.reads[i].in);
      EXPECT_EQ(outcome.Send, c.reads[i].send);
      EXPECT_EQ(outcome.Escaped, c.reads[i].escaped);
    }
  }
}

}  // namespace
}  // namespace tarnwick
