// A FrameSender for tests: decodes and keeps every output frame it is given,
// optionally pausing on each one like a slow client.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"
#include "session/session.hpp"

namespace tarnwick::testing {

class RecordingSender : public FrameSender {
 public:
  struct Frame {
    std::uint32_t SessionID = 0;
    std::uint32_t Seq = 0;
    std::string Data;
  };

  std::vector<Frame> frames;
  std::size_t bytes = 0;
  bool keepData = true;                  // false: count only
  std::chrono::microseconds delay{0};    // pause before each frame completes
  std::function<void(const Frame&)> onFrame;

  asio::awaitable<void> sendFrame(Bytes frame) override {
    DecodedOutput out = decodeOutput(frame);
    Frame f{out.SessionID, out.Seq, keepData ? std::string(asText(out.Data)) : std::string()};
    bytes += out.Data.size();
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (onFrame) onFrame(f);
    frames.push_back(std::move(f));
  }

  std::string text() const {
    std::string all;
    for (const auto& f : frames) all += f.Data;
    return all;
  }
};

inline std::shared_ptr<RecordingSender> makeRecorder() { return std::make_shared<RecordingSender>(); }

}  // namespace tarnwick::testing
