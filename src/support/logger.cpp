#include "support/logger.hpp"
#include "support/output.hpp"
#include "support/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnwick::logger {
namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)> test_sink;


}  // namespace

std::string timestamp(std::time_t when) {
  static std::mutex time_mutex;  // std::localtime shares one result buffer
  std::tm local;
  {
    std::lock_guard lock(time_mutex);
    local = *std::localtime(&when);
  }
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void print(std::string_view message) {
  std::string line = timestamp(std::time(nullptr));
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(sink_mutex);
  if (test_sink) {
    test_sink(line);
  } else {
    // Standard error is unbuffered: the line goes out in one write.
    writeText(stderr, line);
  }
}

void fatal(std::string_view message) {
  print(message);
  exitProcess(1);
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex);
  test_sink = std::move(sink);
}

}  // namespace tarnwick::logger
