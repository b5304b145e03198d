// The real hub executable for tests: a data folder of its own, accounts made
// with its own "user" commands, and "serve" on a free loopback port; plus
// JSON requests to it through the project's own HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "net/http_client.hpp"
#include "support/runtime.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

inline std::string hubBinary() { return TARNWICK_HUB_BINARY; }

class HubProcess {
 public:
  explicit HubProcess(std::vector<std::string> serveArgs = {}) : serveArgs_(std::move(serveArgs)) {}

  std::string dataDir() const { return data_.path().string(); }

  // Runs "tarnwick-hub ARGS" with "--data DIR" among the flags (after the
  // command's words: "user add --data=DIR NAME") and the given standard
  // input.
  ProcessResult run(std::vector<std::string> args, std::string input = "") const {
    std::vector<std::string> argv{hubBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::size_t words = !args.empty() && args.front() == "user" ? 3 : 2;
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(std::min(words, argv.size())), "--data=" + dataDir());
    ProcessOptions options;
    options.Stdin = std::move(input);
    return runProcess(argv, options);
  }

  void addUser(const std::string& name, const std::string& password) const {
    auto added = run({"user", "add", name}, password + "\n");
    ASSERT_EQ(added.ExitCode, 0) << added.Stderr;
  }

  // Starts "serve" and waits for its banner; baseURL() then names it.
  void start() {
    std::vector<std::string> argv{hubBinary(), "serve", "--listen=127.0.0.1:0", "--data=" + dataDir()};
    argv.insert(argv.end(), serveArgs_.begin(), serveArgs_.end());
    process_ = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(process_->waitForOutput(Stream::Stderr, "/ (", 10s)) << process_->stderrText();
    const std::string& log = process_->stderrText();
    auto at = log.find("listening on ");
    ASSERT_NE(at, std::string::npos) << log;
    auto end = log.find("/ (", at);
    baseURL_ = log.substr(at + 13, end - at - 13);
  }

  const std::string& baseURL() const { return baseURL_; }
  ChildProcess& process() { return *process_; }
  ProcessResult stop() { return process_->terminate(); }

 private:
  TempDir data_;
  std::vector<std::string> serveArgs_;
  std::unique_ptr<ChildProcess> process_;
  std::string baseURL_;
};

struct JsonReply {
  int Status = 0;
  boost::json::value Body;
  std::string Text;
};

// One request to the hub, JSON in and out; a bearer token when given.
inline JsonReply hubRequest(const std::string& method, const std::string& url, const std::string& body = "",
                            const std::string& bearer = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  static std::shared_ptr<net::HttpClient> client = net::newHttpClient(std::chrono::seconds(15));
  net::HttpRequest request;
  request.Method = method;
  request.URL = url;
  request.Body = body;
  request.BodyLimit = 1 << 20;
  if (!body.empty()) request.Headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) request.Headers.emplace_back("Authorization", "Bearer " + bearer);
  for (auto& h : headers) request.Headers.push_back(std::move(h));
  auto reply = runToEnd(client->send(std::move(request)));
  JsonReply out;
  if (!reply) {
    ADD_FAILURE() << method << " " << url << ": " << reply.error().message();
    return out;
  }
  out.Status = reply->Status;
  out.Text = reply->Body;
  boost::system::error_code ec;
  out.Body = boost::json::parse(reply->Body, ec);
  return out;
}

// The text value of a key of a JSON object, or "".
inline std::string jsonText(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* found = v.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string().c_str()) : std::string();
}

}  // namespace tarnwick::testing
