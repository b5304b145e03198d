// A stand-in for the backend service, for tests: the HTTP endpoints answer
// with scripted replies, every request is recorded for assertions, and the
// two relay WebSocket routes pair a client ("/client/ws/" + id) with the
// agent of that id ("/agent/ws" with "X-Machine-ID") and carry messages
// unchanged both ways, close statuses included. It speaks plain HTTP, or
// HTTPS with a test authority and a certificate made when it starts (the
// authority's certificate is a file, for SSL_CERT_FILE). It runs on a thread
// of its own, so a test can drive the real executable or in-process code
// against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client_frames.hpp"

namespace tarnwick::testing {

using namespace std::chrono_literals;

struct FakeReply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Delay{0};  // wait before answering
  bool Never = false;                  // hold the connection and never answer
  bool CloseMidBody = false;           // announce the whole body, send half, close

  static FakeReply json(int status, std::string body) {
    FakeReply r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
  }
};

struct RecordedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::steady_clock::time_point At;

  // The first header of that name (case ignored), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct FakeBackendOptions {
  bool Tls = false;
  // Names and addresses the server certificate is issued for.
  std::vector<std::string> CertificateNames = {"localhost", "127.0.0.1"};
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeBackendOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string baseURL() const;
  // A PEM file with the test authority's certificate (TLS only).
  std::string authorityFile() const;

  // The answer for a path (without query) once its queue is empty; paths
  // without one get 404.
  void reply(const std::string& path, FakeReply reply);
  // Answers used in order before the path's default answer.
  void queue(const std::string& path, std::vector<FakeReply> replies);
  // Refuses WebSocket upgrades whose path starts with prefix (a new status
  // for the same prefix replaces the old one; 0 stops refusing).
  void refuseWebSocket(const std::string& prefix, int status);
  // Answers later "/agent/ws" handshakes with "X-Tarnwick-Links" and this
  // value ("" sends no such header, as at the start).
  void offerAgentLinks(std::string value);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  // Waits until at least count requests to path were recorded.
  bool waitForRequests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  // Agent connections currently open on "/agent/ws".
  std::size_t connectedAgents() const;
  // Waits until at least count agent connections are open.
  bool waitForAgents(std::size_t count, std::chrono::milliseconds timeout) const;

  // The close status of the last agent connection that ended (0: none
  // arrived).
  int lastAgentCloseCode() const;

  // Faults of the agent route. While silent, an upgrade request to
  // "/agent/ws" is read (and recorded) and never answered.
  void silenceAgentHandshakes(bool silent);
  // While deaf, agent connections are accepted and then read as raw bytes
  // only: pings are never answered. What arrived is kept (agentBytes).
  void deafenAgents(bool deaf);
  std::string agentBytes() const;
  // Closes the TCP connection of that machine's agent at once (its client,
  // if any, is then closed too). False when no agent of that id is open.
  // An agent with several connections open: the newest one, or with
  // `oldest`, the one open longest.
  bool dropAgent(const std::string& machineID, bool oldest = false);
  // Writes to that machine's agent (its newest connection) while no client
  // is paired with it: raw bytes on the stream (under TLS when the backend
  // speaks TLS), or one binary WebSocket message. False when no agent of
  // that id is open.
  bool sendRawToAgent(const std::string& machineID, std::string bytes);
  bool sendMessageToAgent(const std::string& machineID, std::string message);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
