#include "common/agent_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

bool portAccepts(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}
}  // namespace

std::uint16_t freeLoopbackPort() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

AgentProcess::AgentProcess(AgentOptions options) {
  namespace fs = std::filesystem;
  for (const auto& [relative, content] : options.Files) {
    fs::path file = appData_.path() / relative;
    fs::create_directories(file.parent_path());
    writeFileForTest(file, content);
  }
  port_ = options.Port != 0 ? options.Port : freeLoopbackPort();
  logPath_ = (appData_.path() / "agent.log").string();
  ProcessOptions processOptions;
  processOptions.Env.emplace_back("APPDATA", appData_.path().string());
  processOptions.Env.emplace_back("AGENT_LOG", logPath_);
  // Shells the agent starts read no start-up files of the real user.
  processOptions.Env.emplace_back("HOME", appData_.path().string());
  for (auto& change : options.Env) processOptions.Env.push_back(change);
  // The shell only redirects standard error to the log file and then
  // becomes the agent, so signals reach the agent itself.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$AGENT_LOG\"", tarnwickBinary(),
                                   "serve", "--port", std::to_string(port_)};
  argv.insert(argv.end(), options.Args.begin(), options.Args.end());
  process_ = std::make_unique<ChildProcess>(argv, processOptions);
  if (!options.WaitUntilListening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!portAccepts(port_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("agent did not start listening; log:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AgentProcess::~AgentProcess() {
  if (!ended_) stop();
}

Bytes AgentProcess::secret() const {
  std::string text = readFileForTest(appData_.path() / "tarnwick" / "secret.bin");
  return Bytes(text.begin(), text.end());
}

std::string AgentProcess::log() const {
  std::string text = readFileForTest(logPath_);
  return text == "<missing>" ? std::string() : text;
}

bool AgentProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult AgentProcess::wait(std::chrono::milliseconds timeout) {
  ended_ = true;
  auto result = process_->wait(timeout);
  result.Stderr = log();
  return result;
}

ProcessResult AgentProcess::stop() {
  ended_ = true;
  auto result = process_->terminate(std::chrono::milliseconds(3000));
  result.Stderr = log();
  return result;
}

std::size_t AgentProcess::residentBytes() const {
  std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace tarnwick::testing
