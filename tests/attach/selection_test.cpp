// Choosing the target machine: the selector rules, the machine list's
// reading rules, and the relay URL the choice leads to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attach/handshake.hpp"
#include "attach/machines.hpp"

namespace tarnwick {
namespace {

machineEntry machine(std::string id, std::string name, std::string os = "",
                     std::optional<bool> online = std::nullopt) {
  machineEntry m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.OS = std::move(os);
  m.Online = online;
  return m;
}

struct SelectorCase {
  const char* label;
  std::vector<machineEntry> machines;
  std::string selector;
  std::string chosenID;  // empty: the error below
  std::string error;
};

TEST(SelectMachine, FollowsIdThenExactNameThenPrefix) {
  const std::vector<SelectorCase> cases = {
      {"an id beats another machine's name",
       {machine("m-2", "m-1"), machine("m-1", "office")}, "m-1", "m-1", ""},
      {"the first of equal ids wins", {machine("dup", "a"), machine("dup", "b")}, "dup", "dup", ""},
      {"ids are case-sensitive and fall through to names",
       {machine("ABC-1", "office")}, "abc-1", "",
       "no machine named \"abc-1\" (use 'tarnwick attach' with no args to list)"},
      {"an exact name beats prefixes", {machine("1", "dev2"), machine("2", "dev")}, "DEV", "2", ""},
      {"names that differ only in case are ambiguous, each listed with its id, OS and state",
       {machine("1", "Box", "linux", true), machine("x", "other"), machine("2", "box", "", false)},
       "BOX", "",
       "multiple machines named \"BOX\" \u2014 disambiguate with --id <uuid>:\n"
       "  1  Box  linux  online\n"
       "  2  box  ?  offline"},
      {"one prefix match is chosen", {machine("1", "Office PC"), machine("2", "laptop")}, "off", "1", ""},
      {"several prefix matches list the names as stored, in list order",
       {machine("1", "Dev-B"), machine("2", "x"), machine("3", "dev-a")}, "dev", "",
       "ambiguous prefix \"dev\" matches: Dev-B, dev-a"},
      {"nothing matches", {machine("1", "office")}, "garage", "",
       "no machine named \"garage\" (use 'tarnwick attach' with no args to list)"},
      {"the selector is not trimmed", {machine("1", "office")}, " office", "",
       "no machine named \" office\" (use 'tarnwick attach' with no args to list)"},
      // Simple case folding, one code point to one.
      {"final and medial sigma fold alike", {machine("1", "\u03c3\u03b1\u03c2")}, "\u03a3\u0391\u03a3", "1", ""},
      {"sharp s is not ss", {machine("1", "Stra\u00dfe")}, "STRASSE", "",
       "no machine named \"STRASSE\" (use 'tarnwick attach' with no args to list)"},
      {"capital sharp s folds to sharp s", {machine("1", "stra\u00dfe")}, "STRA\u1e9eE", "1", ""},
      {"the Kelvin sign folds to k", {machine("1", "kiosk")}, "\u212aIOSK", "1", ""},
      // Prefixes under the lower-case mapping.
      {"a non-ASCII prefix", {machine("1", "\u00c9tude"), machine("2", "etude")}, "\u00e9T", "1", ""},
      {"a Cyrillic prefix", {machine("1", "\u0421\u0435\u0440\u0432\u0435\u0440")}, "\u0441\u0415\u0420", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = selectMachine(c.machines, c.selector);
    if (c.chosenID.empty()) {
      ASSERT_FALSE(chosen) << "chose " << chosen->ID;
      EXPECT_EQ(chosen.error().message(), c.error);
    } else {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(chosen->ID, c.chosenID);
      EXPECT_EQ(*chosen, *std::find_if(c.machines.begin(), c.machines.end(),
                                       [&](const machineEntry& m) { return m.ID == c.chosenID; }));
    }
  }
}

TEST(SelectMachine, OneOfTwoSameNamedMachinesIsReachedByItsId) {
  std::vector<machineEntry> machines = {machine("id-a", "box"), machine("id-b", "BOX")};
  auto chosen = selectMachine(machines, "id-b");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Name, "BOX");
}

TEST(DecodeMachinesResp, ReadsEntriesLikeTheOtherReplies) {
  auto list = decodeMachinesResp(
      R"({"MACHINES":[{"id":"1","name":"office","os":"windows","hostHint":"h","pairingSecret":"c2VjcmV0",)"
      R"("lastSeenAt":"2026-12-01T10:00:00Z","online":false,"extra":[1,2]},{"ID":"2","Name":"bare","lastSeenAt":null},null]})");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (machineEntry{"1", "office", "windows", "h", "c2VjcmV0", "2026-12-01T10:00:00Z", false}));
  EXPECT_EQ((*list)[1], (machineEntry{"2", "bare", "", "", "", std::nullopt, std::nullopt}));
  EXPECT_EQ((*list)[2], machineEntry{});
  // "lastSeenAt" present but empty is told apart from absent.
  auto seen = decodeMachinesResp(R"({"machines":[{"id":"1","lastSeenAt":""}]})");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[0].LastSeenAt, std::optional<std::string>(""));
}

TEST(DecodeMachinesResp, EmptyShapesAndFaults) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"null", true},
      {R"({"machines":null})", true},
      {R"({"machines":[]})", true},
      {"", false},
      {"<html>", false},
      {"[]", false},
      {R"({"machines":{}})", false},
      {R"({"machines":[{"id":7}]})", false},
      {R"({"machines":[{"lastSeenAt":1}]})", false},
      {R"({"machines":[{"online":"yes"}]})", false},
      {R"({"machines":["x"]})", false},
      {R"({"machines":[{"id":"1"})", false},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto list = decodeMachinesResp(c.body);
    EXPECT_EQ(list.has_value(), c.ok);
    if (list) {
      EXPECT_TRUE(list->empty());
    }
  }
}

TEST(RelayURL, SchemeFollowsTheBackendAndTheIdIsOnePathSegment) {
  EXPECT_EQ(relayURL("https://api.example.test", "8c1f-0d2e"), "wss://api.example.test/client/ws/8c1f-0d2e");
  EXPECT_EQ(relayURL("http://127.0.0.1:8080/", "m1"), "ws://127.0.0.1:8080/client/ws/m1");
  EXPECT_EQ(relayURL(" https://h/base// ", "m1"), "wss://h/base/client/ws/m1");
  EXPECT_EQ(relayURL("http://h", "a/b c%?#\u00e9"), "ws://h/client/ws/a%2Fb%20c%25%3F%23%C3%A9");
  EXPECT_EQ(relayURL("http://h", "@-_.~$&+:="), "ws://h/client/ws/@-_.~$&+:=");
}

}  // namespace
}  // namespace tarnwick
