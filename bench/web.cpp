// Output throughput of the browser client page (serve --web): `cat` of a
// large file rendered by the page in headless Chromium, against the same
// file received by the C++ protocol test client, from one agent in the same
// run. Rounds are interleaved and medians reported, with where the page's
// time went: receiving (until the last frame arrived), the page's own frame
// handling, and the emulator's parsing left after the last frame.
// Usage: bench_web [--rounds N] [--megabytes N]
// Needs node, web/node_modules (scripts/setup.sh) and /usr/bin/chromium.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/agent_process.hpp"
#include "common/process.hpp"
#include "common/temp_dir.hpp"
#include "common/ws_client.hpp"
#include "pairing/pairing.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::AgentOptions;
using testing::AgentProcess;
using testing::WsTestClient;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_web: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Round {
  double Seconds = 0;
  std::size_t Bytes = 0;
};

// The test client: "openSession" (the agent's default program, the cat)
// until "exit", every output frame's bytes counted.
Round clientRound(const AgentProcess& agent) {
  auto client = WsTestClient::connect(agent.port());
  if (!client) die("connect: " + client.error().message());
  if (auto ok = (*client)->authenticate(agent.secret()); !ok) die("auth: " + ok.error().message());
  Round round;
  OpenSessionPayload request{120, 40, std::nullopt, std::nullopt};
  auto started = Clock::now();
  if (auto sent = (*client)->send(kTypeOpenSession, request); !sent) die("openSession: " + sent.error().message());
  for (;;) {
    auto message = (*client)->receive(std::chrono::seconds(120));
    if (!message) die("receive: " + message.error().message());
    if (message->Kind == MessageKind::Binary) {
      auto output = decodeOutput(asBytes(message->Data));
      if (output.IsOutput) round.Bytes += output.Data.size();
      continue;
    }
    auto envelope = decodeServerMessage(message->Data);
    if (envelope && envelope->Type == kTypeExit) break;
  }
  round.Seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return round;
}

double number(const std::string& json, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + key + "\":([0-9.eE+-]+)"))) die("no " + key + " in " + json);
  return std::stod(match[1].str());
}

struct PageRound {
  Round Total;
  double Transfer = 0, Frames = 0, Tail = 0;
};

PageRound pageRound(const AgentProcess& agent) {
  std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/#s=" + base64URLEncode(agent.secret());
  testing::ProcessOptions options;
  options.Timeout = std::chrono::seconds(600);
  auto result = testing::runProcess(
      {"node", std::string(TARNWICK_SOURCE_DIR) + "/web/bench/render.mjs", url}, options);
  if (result.ExitCode != 0) die("the page round failed: " + result.Stderr);
  PageRound round;
  round.Total.Seconds = number(result.Stdout, "seconds");
  round.Total.Bytes = static_cast<std::size_t>(number(result.Stdout, "bytes"));
  round.Transfer = number(result.Stdout, "transferSeconds");
  round.Frames = number(result.Stdout, "frameSeconds");
  round.Tail = number(result.Stdout, "tailSeconds");
  return round;
}

int run(int rounds, std::size_t megabytes) {
  testing::TempDir work;
  fs::path data = work / "payload.txt";
  {
    // Lines of 99 letters: text as a log file has it, which the terminal
    // wraps and scrolls like any.
    std::ofstream out(data, std::ios::binary);
    std::mt19937 random(7);
    std::string line(100, '\n');
    for (std::size_t written = 0; written < (megabytes << 20); written += line.size()) {
      for (std::size_t i = 0; i + 1 < line.size(); ++i) line[i] = static_cast<char>('a' + random() % 26);
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }
  fs::path cat = work / "cat.sh";
  std::ofstream(cat) << "#!/bin/sh\nexec cat '" << data.string() << "'\n";
  fs::permissions(cat, fs::perms::owner_all);
  AgentProcess agent(AgentOptions().args({"--web", "--shell", cat.string()}));

  std::vector<double> client, page, transfer, frames, tail;
  std::size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    Round c = clientRound(agent);
    PageRound p = pageRound(agent);
    if (c.Bytes != p.Total.Bytes) {
      die("the page showed " + std::to_string(p.Total.Bytes) + " bytes, the client " + std::to_string(c.Bytes));
    }
    bytes = c.Bytes;
    client.push_back(c.Seconds);
    page.push_back(p.Total.Seconds);
    transfer.push_back(p.Transfer);
    frames.push_back(p.Frames);
    tail.push_back(p.Tail);
  }
  double mb = static_cast<double>(bytes) / 1e6;
  double c = median(client), p = median(page);
  std::printf("browser page benchmark: cat of %zu MiB (%.1f MB through the terminal), %d interleaved rounds, medians\n\n",
              megabytes, mb, rounds);
  std::printf("  test client      %8.1f MB/s  (%.3f s)\n", mb / c, c);
  std::printf("  page (Chromium)  %8.1f MB/s  (%.3f s)\n", mb / p, p);
  std::printf("  ratio            %8.2f       (page / client)\n\n", c / p);
  std::printf("where the page's time went:\n");
  std::printf("  until the last frame arrived   %.3f s\n", median(transfer));
  std::printf("  the page's frame handling      %.3f s  (within the above)\n", median(frames));
  std::printf("  emulator parsing after it      %.3f s\n", median(tail));
  return 0;
}

}  // namespace
}  // namespace tarnwick::bench

int main(int argc, char** argv) {
  int rounds = 3;
  std::size_t megabytes = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--megabytes") megabytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    else {
      std::fprintf(stderr, "usage: bench_web [--rounds N] [--megabytes N]\n");
      return 2;
    }
  }
  return tarnwick::bench::run(rounds, megabytes);
}
