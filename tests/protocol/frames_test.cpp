#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace tarnwick {
namespace {

Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

TEST(Frames, EncodeOutputLayout) {
  EXPECT_EQ(encodeOutput(258, 1, asBytes("ok")),
            bytes({0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x6F, 0x6B}));
  EXPECT_EQ(encodeOutput(0xFFFFFFFF, 0x01020304, {}),
            bytes({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04}));
}

TEST(Frames, EncodeInputLayout) {
  EXPECT_EQ(encodeInput(1, {}), bytes({0x01, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(encodeInput(0xA1B2C3D4, asBytes("ls\r")), bytes({0x01, 0xA1, 0xB2, 0xC3, 0xD4, 'l', 's', '\r'}));
}

TEST(Frames, DecodeInput) {
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
    std::uint32_t session;
    Bytes payload;
  };
  const Case cases[] = {
      {"empty input frame", bytes({0x01, 0, 0, 0, 1}), true, 1, {}},
      {"with payload", bytes({0x01, 0, 0, 1, 2, 'a', 0x00, 0xFF}), true, 258, bytes({'a', 0x00, 0xFF})},
      {"largest id", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}), true, 0xFFFFFFFF, bytes({'x'})},
      {"four bytes", bytes({0x01, 0, 0, 1}), false, 0, {}},
      {"nothing", {}, false, 0, {}},
      {"output frame", encodeOutput(1, 1, asBytes("ok")), false, 0, {}},
      {"starts with 0x02", bytes({0x02, 0, 0, 0, 1}), false, 0, {}},
      {"unknown type", bytes({0x00, 0, 0, 0, 1}), false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeInput(c.message);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded->SessionID, c.session);
      EXPECT_EQ(decoded->Payload, c.payload);
    } else {
      EXPECT_EQ(decoded.error().message(), "not an input frame");
    }
  }
}

TEST(Frames, InputRoundTripKeepsEveryByte) {
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto decoded = decodeInput(encodeInput(77, data));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->SessionID, 77u);
  EXPECT_EQ(decoded->Payload, data);
}

TEST(Frames, DecodeOutput) {
  const Bytes nine = bytes({0x02, 0, 0, 0, 5, 0, 0, 0, 9});
  auto d = decodeOutput(nine);
  EXPECT_TRUE(d.IsOutput);
  EXPECT_EQ(d.SessionID, 5u);
  EXPECT_EQ(d.Seq, 9u);
  EXPECT_TRUE(d.Data.empty());

  const Bytes eight(nine.begin(), nine.end() - 1);
  EXPECT_FALSE(decodeOutput(eight).IsOutput);
  EXPECT_FALSE(decodeOutput({}).IsOutput);
  EXPECT_FALSE(decodeOutput(encodeInput(5, asBytes("abcdefgh"))).IsOutput);

  const Bytes frame = encodeOutput(258, 3, asBytes("hello"));
  d = decodeOutput(frame);
  ASSERT_TRUE(d.IsOutput);
  EXPECT_EQ(d.SessionID, 258u);
  EXPECT_EQ(d.Seq, 3u);
  EXPECT_EQ(asText(d.Data), "hello");
  EXPECT_EQ(d.Data.data(), frame.data() + 9);  // a view into the message, not a copy
}

}  // namespace
}  // namespace tarnwick
