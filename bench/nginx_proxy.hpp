// Debian's nginx as a WebSocket reverse proxy on loopback: the peer a user
// would put in front of an agent instead of the hub. One worker, HTTP/1.1
// to the upstream with the Upgrade and Connection headers passed on, no
// buffering, TCP_NODELAY: the usual configuration for WebSocket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "support.hpp"

namespace tarnwick::bench {

class NginxProxy {
 public:
  NginxProxy(const std::filesystem::path& folder, std::uint16_t upstreamPort) : folder_(folder) {
    std::filesystem::create_directories(folder_ / "temp");
    port_ = unusedPort();
    std::ofstream(folder_ / "nginx.conf") << configuration(upstreamPort);
    // (-e: nginx opens its compiled-in error log before reading the
    // configuration.)
    process_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", folder_.string(), "-c", (folder_ / "nginx.conf").string(), "-e",
        (folder_ / "error.log").string()});
    guard_ = std::make_unique<EndOnDie>(process_->pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((worker_ = workerPid()) == 0 || !listening()) {
      if (std::chrono::steady_clock::now() > deadline) die("nginx did not start: " + errorLog());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~NginxProxy() { process_->terminate(std::chrono::milliseconds(2000)); }
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The worker, which does the proxying (the master only watches it).
  int workerPid() const {
    const int master = process_->pid();
    std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
    int pid = 0;
    children >> pid;
    return pid;
  }
  int worker() const { return worker_; }

 private:
  std::string configuration(std::uint16_t upstream) const {
    const std::string dir = folder_.string();
    return "worker_processes 1;\n"
           "daemon off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log warn;\n"
           "events { worker_connections 1024; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " + dir + "/temp/body;\n"
           "  proxy_temp_path " + dir + "/temp/proxy;\n"
           "  fastcgi_temp_path " + dir + "/temp/fastcgi;\n"
           "  uwsgi_temp_path " + dir + "/temp/uwsgi;\n"
           "  scgi_temp_path " + dir + "/temp/scgi;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
           "    location / {\n"
           "      proxy_pass http://127.0.0.1:" + std::to_string(upstream) + ";\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Upgrade $http_upgrade;\n"
           "      proxy_set_header Connection \"upgrade\";\n"
           "      proxy_buffering off;\n"
           "      tcp_nodelay on;\n"
           "      proxy_read_timeout 1h;\n"
           "      proxy_send_timeout 1h;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  // A loopback port nothing listens on now (nginx takes it a moment later).
  static std::uint16_t unusedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      die("no loopback port for nginx");
    }
    ::close(s);
    return ntohs(address.sin_port);
  }

  bool listening() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return up;
  }

  std::string errorLog() const {
    std::ifstream in(folder_ / "error.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
  std::unique_ptr<EndOnDie> guard_;
  int worker_ = 0;
};

}  // namespace tarnwick::bench
