// Reading a pseudo terminal's output to its end, for the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pty.hpp"

namespace tarnwick::testing {

// Everything the program writes until its output ends without an error.
inline boost::asio::awaitable<std::string> readAll(Pty& pty) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    PtyRead r = co_await pty.read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.count);
    EXPECT_LE(r.count, buf.size());
    if (r.ended) {
      EXPECT_FALSE(r.error) << r.error->message();
      co_return out;
    }
  }
}

}  // namespace tarnwick::testing
