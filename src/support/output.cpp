#include "support/output.hpp"

#include <atomic>

namespace tarnwick {
namespace {

std::atomic<ConsoleTextWriter> consoleWriter{nullptr};

}  // namespace

void writeText(std::FILE* stream, std::string_view text) {
  const ConsoleTextWriter writer = consoleWriter.load();
  if (writer != nullptr && writer(stream, text)) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void setConsoleTextWriter(ConsoleTextWriter writer) { consoleWriter.store(writer); }

}  // namespace tarnwick
