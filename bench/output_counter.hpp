// Counts a session's output on a client connection cheaply: reads the TCP
// stream in large reads and walks the (unmasked) WebSocket frames itself
// until "exit", so that a measurement is of the agent rather than of a
// per-message client. A binary message may arrive split into continuation
// frames (a relay in between may split it); those bytes count as output too.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"
#include "net/beast_websocket.hpp"

namespace tarnwick::bench {

// Adds the output bytes of every binary message to total until an "exit"
// message arrives; returns the read error when the stream fails first.
inline boost::asio::awaitable<boost::system::error_code> countOutputUntilExit(TcpStream& stream, std::size_t& total) {
  namespace asio = boost::asio;
  std::vector<std::uint8_t> buffer(1 << 18);
  std::size_t have = 0;
  bool inOutput = false;  // continuation frames belong to an output message
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    have += n;
    std::size_t at = 0;
    for (;;) {
      if (have - at < 2) break;
      const std::uint8_t opcode = buffer[at] & 0x0f;
      std::uint64_t length = buffer[at + 1] & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (have - at < 4) break;
        length = (std::uint64_t(buffer[at + 2]) << 8) | buffer[at + 3];
        header = 4;
      } else if (length == 127) {
        if (have - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | buffer[at + 2 + i];
        header = 10;
      }
      if (have - at < header + length) break;
      const std::uint8_t* payload = buffer.data() + at + header;
      if (opcode == 0x2) {
        total += length - kOutputHeaderSize;
        inOutput = true;
      } else if (opcode == 0x0 && inOutput) {
        total += length;
      } else if (opcode == 0x1) {
        inOutput = false;
        auto envelope = decodeServerMessage(std::string_view(reinterpret_cast<const char*>(payload), length));
        if (envelope && envelope->Type == kTypeExit) co_return boost::system::error_code{};
      }
      at += header + length;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

}  // namespace tarnwick::bench
