#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace tarnwick {
namespace {

TEST(Envelope, ReadClientMessage) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", true, "ping", ""},
      {R"( {"TYPE" : "ping"} )", true, "ping", ""},
      {R"({"type":"auth","payload":{"deviceId":"d"},"extra":[1,2]})", true, "auth", R"({"deviceId":"d"})"},
      {R"({"payload":null,"Type":"attach"})", true, "attach", "null"},
      {R"({"type":"resize","payload":"text"})", true, "resize", R"("text")"},
      {R"({"type":""})", true, "", ""},
      {R"({"type":"Ping"})", true, "Ping", ""},  // the type itself is case-sensitive
      {R"({"type":"a<b"})", true, "a<b", ""},
      // A missing type reads as the empty one, as a missing field reads as
      // zero; the agent answers it as an unsupported type.
      {R"({})", true, "", ""},
      {R"({"payload":{"cols":1}})", true, "", R"({"cols":1})"},
      // A lone surrogate escape reads as U+FFFD; a proper pair as its character.
      {R"({"type":"x\udc00"})", true, "x\ufffd", ""},
      {R"({"type":"\ud83d\ude00"})", true, "\U0001F600", ""},
      {R"({"type":"auth","payload":{"deviceId":"a\ud800b"}})", true, "auth", "{\"deviceId\":\"a\ufffdb\"}"},
      {R"({"type":1})", false, "", ""},
      {R"({"type":null})", false, "", ""},
      {R"({"type":["ping"]})", false, "", ""},
      {R"({"type":"ping","type":2})", false, "", ""},
      {R"([{"type":"ping"}])", false, "", ""},
      {R"("ping")", false, "", ""},
      {"null", false, "", ""},
      {"", false, "", ""},
      {"not json", false, "", ""},
      {R"({"type":"ping"} trailing)", false, "", ""},
      {R"({"type":"ping")", false, "", ""},
      {"{\"type\":\"\xff\"}", false, "", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = decodeClientMessage(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->Type, c.type);
      EXPECT_EQ(m->Payload, c.payload);
    } else {
      EXPECT_EQ(m.error().message(), "bad json");
    }
  }
}

TEST(Envelope, PayloadReadsTheSameThroughTheEnvelope) {
  // Numbers past the range of a double, and zeros with a huge exponent
  // (which the parser reads as NaN), once turned the kept payload text into
  // something unparseable, losing every other field.
  for (const std::string payload : {R"({"cols":1e400,"rows":5,"shell":"sh"})",
                                    R"({"cols":-1e400,"rows":5,"shell":"sh"})",
                                    R"({"cols":0e400,"rows":5,"shell":"sh"})",
                                    R"({"colsname":1e400,"rools":0e400,"rows":5,"sh~ews":5,"shell":"sh"})",
                                    R"({"x":[1e999,{"y":-1e999}],"rows":5,"shell":"sh"})"}) {
    const auto m = decodeClientMessage(R"({"type":"openSession","payload":)" + payload + "}");
    ASSERT_TRUE(m) << payload;
    EXPECT_EQ(decodePayload<OpenSessionPayload>(m->Payload), (OpenSessionPayload{0, 5, std::nullopt, "sh"}))
        << m->Payload;
    EXPECT_EQ(decodePayload<OpenSessionPayload>(m->Payload), decodePayload<OpenSessionPayload>(payload));
  }
}

TEST(Envelope, DeepNestingIsRefusedNotCrashed) {
  const std::string deep = R"({"type":"x","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(decodeClientMessage(deep));
  const std::string deepPayload = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(decodePayload<AttachPayload>(deepPayload), AttachPayload{});
}

TEST(Envelope, ServerMessageReadsWhatWeWrite) {
  const auto m = decodeServerMessage(encodeServerMessage("exit", ExitPayload{3, -2}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "exit");
  EXPECT_EQ(decodePayload<ExitPayload>(m->Payload), (ExitPayload{3, -2}));
  EXPECT_FALSE(decodeServerMessage("[]"));
}

TEST(Payload, OpenSessionReadingRules) {
  using P = OpenSessionPayload;
  struct Case {
    std::string payload;
    P want;
  };
  const Case cases[] = {
      {R"({"cols":80,"rows":24})", {80, 24, std::nullopt, std::nullopt}},
      {R"({"cols":"80","rows":24})", {0, 24, std::nullopt, std::nullopt}},  // wrong type, others taken
      {R"({"COLS":80,"Rows":24,"CwD":"/tmp","SHELL":"zsh"})", {80, 24, "/tmp", "zsh"}},
      {R"({"cwd":"","shell":""})", {0, 0, "", ""}},  // empty text is present
      {R"({"cwd":null,"shell":5})", {0, 0, std::nullopt, std::nullopt}},
      {R"({"cols":80,"unknown":{"cols":1},"rows":true})", {80, 0, std::nullopt, std::nullopt}},
      {R"({"cols":1,"Cols":2})", {2, 0, std::nullopt, std::nullopt}},  // later key wins
      {R"({"cols":1,"Cols":"x","rows":2,"rows":"y"})", {}},  // a wrong-typed last key leaves zero
      {R"({"shell":"sh","Shell":null,"cwd":"/","cwd":7})", {}},
      {"", {}},
      {"null", {}},
      {"[80,24]", {}},
      {R"("cols")", {}},
      {"42", {}},
      {R"({"cols":80,)", {}},  // malformed payload text: nothing taken
      {R"({"cols":3,"cwd":"\udc00/x","shell":"sh\ud800"})", {3, 0, "\ufffd/x", "sh\ufffd"}},  // lone surrogates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decodePayload<P>(c.payload), c.want);
  }
}

TEST(Payload, IntegerTyping) {
  // Integer fields take integer literals within their range; anything else
  // is the wrong type and leaves the field at zero.
  struct Case {
    std::string value;
    std::optional<std::int64_t> asInt64;    // ResizePayload.Cols
    std::optional<std::uint32_t> asUint32;  // ResizePayload.SessionID
    std::optional<std::int32_t> asInt32;    // ExitPayload.Code
  };
  const Case cases[] = {
      {"0", 0, 0u, 0},
      {"-0", 0, 0u, 0},
      {"7", 7, 7u, 7},
      {"-1", -1, std::nullopt, -1},
      {"4294967295", 4294967295, 4294967295u, std::nullopt},
      {"4294967296", 4294967296, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647u, 2147483647},
      {"-2147483648", -2147483648LL, std::nullopt, -2147483647 - 1},
      {"-2147483649", -2147483649LL, std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, std::nullopt, std::nullopt},
      {"-9223372036854775808", -9223372036854775807LL - 1, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"3.0", std::nullopt, std::nullopt, std::nullopt},
      {"2.5", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {R"("5")", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A neighbour field proves the rest of the payload is still read.
    const auto r = decodePayload<ResizePayload>(R"({"rows":9,"cols":)" + c.value + R"(,"sessionId":)" +
                                                c.value + "}");
    EXPECT_EQ(r.Rows, 9);
    EXPECT_EQ(r.Cols, c.asInt64.value_or(0));
    EXPECT_EQ(r.SessionID, c.asUint32.value_or(0));
    const auto e = decodePayload<ExitPayload>(R"({"code":)" + c.value + "}");
    EXPECT_EQ(e.Code, c.asInt32.value_or(0));
    const auto t = decodePayload<TmuxSessionPayload>(R"({"createdAt":)" + c.value + "}");
    EXPECT_EQ(t.CreatedAt, c.asInt64);
  }
}

TEST(Payload, KeysFoldLikeUnicodeLetters) {
  // The long s (U+017F) and the Kelvin sign (U+212A) fold to "s" and "k".
  const auto a = decodePayload<AttachPayload>("{\"\xc5\xbf" "essionId\":4,\"lastSeqAc\xe2\x84\xaa" "ed\":9}");
  EXPECT_EQ(a, (AttachPayload{4, 9}));
  // Other non-ASCII keys match nothing.
  EXPECT_EQ(decodePayload<AttachPayload>("{\"s\xc3\xa9ssionId\":4}"), AttachPayload{});
}

TEST(Payload, TmuxSessionsReading) {
  const auto p = decodePayload<TmuxSessionsPayload>(
      R"({"available":true,"backend":"native","message":null,"sessions":[)"
      R"({"name":"a","windows":2,"attached":1,"createdAt":17},7,{"NAME":"b","windows":"x"}]})");
  EXPECT_TRUE(p.Available);
  EXPECT_EQ(p.Backend, "native");
  EXPECT_EQ(p.Message, std::nullopt);
  ASSERT_EQ(p.Sessions.size(), 3u);
  EXPECT_EQ(p.Sessions[0], (TmuxSessionPayload{"a", 2, 1, 17}));
  EXPECT_EQ(p.Sessions[1], TmuxSessionPayload{});
  EXPECT_EQ(p.Sessions[2], (TmuxSessionPayload{"b", 0, 0, std::nullopt}));

  EXPECT_TRUE(decodePayload<TmuxSessionsPayload>(R"({"sessions":{"name":"a"},"available":1})").Sessions.empty());
  EXPECT_FALSE(decodePayload<TmuxSessionsPayload>(R"({"available":1})").Available);
}

// Every record read back from what the encoder wrote.
template <class P>
void expectRoundTrip(const P& p) {
  const auto m = decodeClientMessage(encodeClientMessage("t", p));
  ASSERT_TRUE(m);
  EXPECT_EQ(decodePayload<P>(m->Payload), p);
}

TEST(Payload, RoundTrips) {
  expectRoundTrip(AuthPayload{"d\xc3\xa9v", "n<>&\"\\", -1700000000, "h/+=", "BA=="});
  expectRoundTrip(AuthOkPayload{"0.1.4", std::nullopt, std::nullopt});
  expectRoundTrip(AuthOkPayload{"0.1.4", "BA==", "cHJvb2Y="});
  expectRoundTrip(AuthFailPayload{"timestamp drift 31s exceeds 30s"});
  expectRoundTrip(ServerInfoPayload{"windows", "pc", "0.1.4", ""});
  expectRoundTrip(ServerInfoPayload{"windows", "pc", "0.1.4", std::nullopt});
  expectRoundTrip(ServerErrorPayload{"line\nbreak\ttab\x01"});
  expectRoundTrip(OpenSessionPayload{80, 24, "C:\\Users", std::nullopt});
  expectRoundTrip(SessionOpenedPayload{4294967295u});
  expectRoundTrip(AttachPayload{1, 4294967295u});
  expectRoundTrip(ResizePayload{2, -3, 9223372036854775807});
  expectRoundTrip(ExitPayload{1, -2147483647 - 1});
  expectRoundTrip(TmuxSessionsPayload{true, "wsl", "m", {{"x", 1, 2, 3}, {"y", 0, 0, std::nullopt}}});
  expectRoundTrip(TmuxAttachPayload{"x", 1, 2});
  expectRoundTrip(TmuxCreatePayload{"y", 3, 4});
  expectRoundTrip(TmuxKillPayload{"z"});
  expectRoundTrip(TmuxRenamePayload{"a", "b"});
}

}  // namespace
}  // namespace tarnwick
