// The bell scanner's cost: session output throughput with the bell notifier
// installed (so every chunk is scanned) against the same run without it,
// alternating pairs in one run; and the scanner's own speed over chunks of
// the same text. Build in Release; run bench_bell.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backend/bell.hpp"
#include "common/io_run.hpp"
#include "protocol/protocol.hpp"
#include "session/session.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 50u * 1000 * 1000;

std::map<std::string, std::vector<double>> samples;

// Coloured text lines (escape sequences, no bell), like a build log.
const fs::path& textFile() {
  static fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("tarnwick-bell-bench-" + std::to_string(std::random_device{}()));
    std::ofstream out(p, std::ios::binary);
    std::mt19937 rng(7);
    std::string line;
    std::size_t written = 0;
    while (written < kFileBytes) {
      line = "\x1b[3" + std::to_string(rng() % 8) + "m";
      line.append(std::uniform_int_distribution<int>(20, 120)(rng), 'a');
      for (std::size_t i = 5; i < line.size(); ++i) line[i] = static_cast<char>(' ' + rng() % 95);
      line += "\x1b[0m\n";
      std::size_t n = std::min(line.size(), kFileBytes - written);
      out.write(line.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    return p;
  }();
  return path;
}

class CountingSender : public FrameSender {
 public:
  std::size_t bytes = 0;
  asio::awaitable<void> sendFrame(Bytes frame) override {
    bytes += frame.size() - kOutputHeaderSize;
    co_return;
  }
};

std::size_t runSession() {
  auto session = testing::runIo(openCommandSession(80, 25, "", {"cat", textFile().string()}));
  if (!session) std::abort();
  auto sender = std::make_shared<CountingSender>();
  testing::runIo([&]() -> asio::awaitable<void> {
    co_await (*session)->Attach(sender, 0);
    co_await (*session)->ReadLoop();
  }());
  return sender->bytes;
}

void installNotifier(bool on) {
  if (!on) {
    installBellNotifier(nullptr);
    return;
  }
  AgentConfig config;
  config.BackendURL = "http://127.0.0.1:9";  // never reached: the text rings no bell
  config.MachineID = "bench";
  config.AgentToken = "bench";
  installBellNotifier(newBellNotifier(config));
}

// Runs with and without the notifier alternate, so that load from elsewhere
// falls on both alike; the ratio is taken per pair.
void BM_SessionWithAndWithoutNotifier(benchmark::State& state) {
  for (auto _ : state) {
    double secs[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool on = (k == 0) == (samples["off"].size() % 2 == 1);
      installNotifier(on);
      auto start = Clock::now();
      if (runSession() < kFileBytes) std::abort();
      secs[on ? 1 : 0] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    installNotifier(false);
    samples["off"].push_back(secs[0]);
    samples["on"].push_back(secs[1]);
    samples["ratio"].push_back(secs[0] / secs[1]);  // throughput with / without
    state.SetIterationTime(secs[0] + secs[1]);
  }
}

// The scanner alone over 4096-byte chunks of the same text.
void BM_ScanBells(benchmark::State& state) {
  std::ifstream in(textFile(), std::ios::binary);
  std::vector<std::uint8_t> text(16u << 20);
  in.read(reinterpret_cast<char*>(text.data()), static_cast<std::streamsize>(text.size()));
  std::uint8_t bellState = 0;
  std::size_t bells = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < text.size(); at += Session::kReadSize) {
      BellScan scan = scanBells(bellState, ByteView(text).subspan(at, Session::kReadSize));
      bellState = scan.State;
      bells += scan.Count;
    }
    benchmark::DoNotOptimize(bells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_SessionWithAndWithoutNotifier)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBells)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!tarnwick::samples["ratio"].empty()) {
    double off = tarnwick::median(tarnwick::samples["off"]);
    double on = tarnwick::median(tarnwick::samples["on"]);
    std::printf("session throughput of cat of 50 MB, median of %zu pairs: without notifier %.1f MB/s, with %.1f MB/s; "
                "with/without throughput ratio: median per pair %.3f, of medians %.3f\n",
                tarnwick::samples["ratio"].size(), 50.0 / off, 50.0 / on,
                tarnwick::median(tarnwick::samples["ratio"]), off / on);
  }
  std::error_code ignored;
  std::filesystem::remove(tarnwick::textFile(), ignored);
  benchmark::Shutdown();
}
