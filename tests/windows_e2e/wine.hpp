// Running the Windows executable under wine from a Linux test.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarnwick::testing {

// Wine gives every program its own APPDATA, in the prefix's profile of the
// user running wine, whatever the Unix environment says.
inline std::filesystem::path wineAppData() {
  const char* prefix = std::getenv("WINEPREFIX");
  std::filesystem::path base = prefix != nullptr && *prefix != '\0' ? std::filesystem::path(prefix)
                                                                    : std::filesystem::path(std::getenv("HOME")) / ".wine";
  const passwd* user = ::getpwuid(::getuid());
  return base / "drive_c" / "users" / (user != nullptr ? user->pw_name : "root") / "AppData" / "Roaming";
}

inline bool portAccepts(std::uint16_t port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

// wine tarnwick.exe with these arguments.
inline std::vector<std::string> wineAgent(std::vector<std::string> args) {
  std::vector<std::string> argv = {"wine", TARNWICK_WINDOWS_AGENT};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline ProcessOptions wineOptions() {
  ProcessOptions options;
  options.Env.emplace_back("WINEDEBUG", "-all");
  options.Timeout = std::chrono::seconds(120);
  return options;
}

}  // namespace tarnwick::testing
