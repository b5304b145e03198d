#include <gtest/gtest.h>

#include "protocol/protocol.hpp"
#include "support/json_text.hpp"

namespace tarnwick {
namespace {

// The escaper's main table lives with its own tests; these are the
// malformed sequences a peer's text (a tmux name, an error text) may carry.
TEST(JsonString, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xc3", R"("\ufffd")"},                                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},              // overlong, three bytes
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},              // four-byte form cut short
      {"ok\xf0\x9f\x98\x80ok", "\"ok\xf0\x9f\x98\x80ok\""},       // the whole form is kept
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST(Envelope, WriteShapes) {
  struct Case {
    std::string got;
    std::string want;
  };
  TmuxSessionsPayload noTmux;
  noTmux.Message = "tmux not found";
  TmuxSessionsPayload withSessions{true, "wsl", std::nullopt,
                                   {{"main", 2, 1, 1700000000}, {"b<&>", 1, 0, std::nullopt}}};
  const Case cases[] = {
      {encodeServerMessage("sessionOpened", SessionOpenedPayload{3}),
       R"({"type":"sessionOpened","payload":{"sessionId":3}})"},
      {encodeServerMessage("pong"), R"({"type":"pong"})"},
      {encodeServerMessage("authOk", AuthOkPayload{"0.1.4", std::nullopt, std::nullopt}),
       R"({"type":"authOk","payload":{"serverVersion":"0.1.4"}})"},
      {encodeServerMessage("authFail", AuthFailPayload{"hmac mismatch"}),
       R"({"type":"authFail","payload":{"reason":"hmac mismatch"}})"},
      {encodeServerMessage("serverInfo", ServerInfoPayload{"windows", "pc", "0.1.4", "/bin/bash"}),
       R"({"type":"serverInfo","payload":{"os":"windows","host":"pc","version":"0.1.4","defaultShell":"/bin/bash"}})"},
      {encodeServerMessage("serverInfo", ServerInfoPayload{"windows", "pc", "0.1.4", ""}),
       R"({"type":"serverInfo","payload":{"os":"windows","host":"pc","version":"0.1.4","defaultShell":""}})"},
      {encodeServerMessage("serverInfo", ServerInfoPayload{"linux", "", "", std::nullopt}),
       R"({"type":"serverInfo","payload":{"os":"linux","host":"","version":""}})"},
      {encodeServerMessage("error", ServerErrorPayload{R"(unsupported message type "x<y" (agent may need updating))"}),
       R"j({"type":"error","payload":{"message":"unsupported message type \"x\u003cy\" (agent may need updating)"}})j"},
      {encodeServerMessage("exit", ExitPayload{4294967295u, -1}),
       R"({"type":"exit","payload":{"sessionId":4294967295,"code":-1}})"},
      {encodeServerMessage("tmuxSessions", noTmux),
       R"({"type":"tmuxSessions","payload":{"available":false,"message":"tmux not found","sessions":[]}})"},
      {encodeServerMessage("tmuxSessions", TmuxSessionsPayload{}),
       R"({"type":"tmuxSessions","payload":{"available":false,"sessions":[]}})"},
      {encodeServerMessage("tmuxSessions", withSessions),
       R"({"type":"tmuxSessions","payload":{"available":true,"backend":"wsl","sessions":[)"
       R"({"name":"main","windows":2,"attached":1,"createdAt":1700000000},)"
       R"({"name":"b\u003c\u0026\u003e","windows":1,"attached":0}]}})"},
      {encodeClientMessage("auth", AuthPayload{"dev", "n0", -5, "AAAA", std::nullopt}),
       R"({"type":"auth","payload":{"deviceId":"dev","nonce":"n0","timestamp":-5,"hmac":"AAAA"}})"},
      {encodeClientMessage("openSession", OpenSessionPayload{120, 40, std::nullopt, std::nullopt}),
       R"({"type":"openSession","payload":{"cols":120,"rows":40}})"},
      {encodeClientMessage("openSession", OpenSessionPayload{0, 0, "", ""}),
       R"({"type":"openSession","payload":{"cols":0,"rows":0,"cwd":"","shell":""}})"},
      {encodeClientMessage("attach", AttachPayload{7, 0}),
       R"({"type":"attach","payload":{"sessionId":7,"lastSeqAcked":0}})"},
      {encodeClientMessage("resize", ResizePayload{7, -9223372036854775807 - 1, 9223372036854775807}),
       R"({"type":"resize","payload":{"sessionId":7,"cols":-9223372036854775808,"rows":9223372036854775807}})"},
      {encodeClientMessage("tmuxAttach", TmuxAttachPayload{"w", 80, 24}),
       R"({"type":"tmuxAttach","payload":{"name":"w","cols":80,"rows":24}})"},
      {encodeClientMessage("tmuxCreate", TmuxCreatePayload{"", 1, 2}),
       R"({"type":"tmuxCreate","payload":{"name":"","cols":1,"rows":2}})"},
      {encodeClientMessage("tmuxKill", TmuxKillPayload{"k"}), R"({"type":"tmuxKill","payload":{"name":"k"}})"},
      {encodeClientMessage("tmuxRename", TmuxRenamePayload{"a", "b"}),
       R"({"type":"tmuxRename","payload":{"oldName":"a","newName":"b"}})"},
      {encodeClientMessage("tmuxList"), R"({"type":"tmuxList"})"},
      {encodeClientMessage("we\"ird"), R"({"type":"we\"ird"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarnwick
