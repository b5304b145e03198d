// Session costs: output throughput through a Session against the bare pseudo
// terminal in the same run, replay of a full buffer, and the memory an idle
// session takes. Build in Release; run bench_session.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/io_run.hpp"
#include "platform/pty.hpp"
#include "protocol/protocol.hpp"
#include "session/session.hpp"

// Live heap bytes, counted by the replaced global allocation functions below.
static std::atomic<std::int64_t> heapBytes{0};

void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  heapBytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  heapBytes.fetch_sub(static_cast<std::int64_t>(*p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100u * 1000 * 1000;

// Seconds per run of each throughput benchmark, for the ratio printed at the end.
std::map<std::string, std::vector<double>> samples;
std::map<std::string, double> extras;

bool bigFileMade = false;

const fs::path& bigFile() {
  static fs::path path = [] {
    bigFileMade = true;
    fs::path p = fs::temp_directory_path() / ("tarnwick-bench-" + std::to_string(std::random_device{}()));
    std::ofstream out(p, std::ios::binary);
    std::mt19937 rng(1);
    std::string line;
    std::size_t written = 0;
    while (written < kFileBytes) {
      line.assign(std::uniform_int_distribution<int>(20, 120)(rng), 'a');
      for (char& c : line) c = static_cast<char>(' ' + rng() % 95);
      line += '\n';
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
  std::size_t frames = 0;
  std::size_t bytes = 0;
  asio::awaitable<void> sendFrame(Bytes frame) override {
    ++frames;
    bytes += frame.size() - kOutputHeaderSize;
    co_return;
  }
};

// Reads cat's output straight from the pseudo terminal, 4096 bytes at a time.
std::size_t runBare() {
  auto pty = openPty(ioContext().get_executor());
  if (!pty || !(*pty)->start({"cat", bigFile().string()}, {})) std::abort();
  return testing::runIo([&]() -> asio::awaitable<std::size_t> {
    std::vector<std::uint8_t> buf(4096);
    std::size_t total = 0;
    for (;;) {
      PtyRead r = co_await (*pty)->read(buf);
      total += r.count;
      if (r.ended) break;
    }
    co_await (*pty)->wait();
    co_return total;
  }());
}

// The same command through a Session to a sender that only counts.
std::size_t runSession() {
  auto session = testing::runIo(openCommandSession(80, 25, "", {"cat", bigFile().string()}));
  if (!session) std::abort();
  auto sender = std::make_shared<CountingSender>();
  testing::runIo([&]() -> asio::awaitable<void> {
    co_await (*session)->Attach(sender, 0);
    co_await (*session)->ReadLoop();
  }());
  return sender->bytes;
}

// Bare and session runs alternate, so that load from elsewhere on the machine
// falls on both alike; the ratio is taken per pair.
void BM_ThroughputPair(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    double secs[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool session = (k == 0) == (samples["bare"].size() % 2 == 1);
      auto start = Clock::now();
      std::clock_t cpuStart = std::clock();
      std::size_t n = session ? runSession() : runBare();
      secs[session ? 1 : 0] = std::chrono::duration<double>(Clock::now() - start).count();
      samples[session ? "cpu session" : "cpu bare"].push_back(static_cast<double>(std::clock() - cpuStart) /
                                                              CLOCKS_PER_SEC);
      bytes += n;
      if (n < kFileBytes) std::abort();
    }
    samples["bare"].push_back(secs[0]);
    samples["session"].push_back(secs[1]);
    samples["ratio"].push_back(secs[0] / secs[1]);
    state.SetIterationTime(secs[0] + secs[1]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Attach with lastSeqAcked 0 to a session whose buffer holds a full MiB
// (256 chunks of 4096 bytes): the whole buffer is encoded and sent.
void BM_AttachReplayFullBuffer(benchmark::State& state) {
  auto pty = openPty(ioContext().get_executor());
  auto session = std::make_shared<Session>(1, std::move(*pty));
  testing::runIo([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 256; ++i) co_await session->deliverChunk(std::make_shared<const Bytes>(4096, 'x'));
  }());
  if (session->bufferedBytes() != 1048576) std::abort();
  for (auto _ : state) {
    auto sender = std::make_shared<CountingSender>();
    testing::runIo(session->Attach(sender, 0));
    if (sender->frames != 256) std::abort();
    state.PauseTiming();
    session->Detach(sender);  // arms a grace timer, stopped by the next Attach
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1048576);
  session->Close();
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// 200 sessions running sleep, attached and reading, nothing buffered.
void BM_IdleSessionMemory(benchmark::State& state) {
  constexpr int kSessions = 200;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Session>> sessions;
    int running = 0;
    auto openOne = [&] {
      auto s = testing::runIo(openCommandSession(80, 25, "", {"sleep", "600"}));
      if (!s) std::abort();
      registry.Add(*s);
      testing::runIo((*s)->Attach(std::make_shared<CountingSender>(), 0));
      ++running;
      asio::co_spawn(ioContext(), (*s)->ReadLoop(), [&](std::exception_ptr) { --running; });
      sessions.push_back(*s);
    };
    openOne();  // one-time costs (io context descriptors, pools) before measuring
    const std::size_t before = residentBytes();
    const std::int64_t heapBefore = heapBytes.load();
    const std::size_t fdsBefore = testing::openDescriptorCount();
    for (int i = 0; i < kSessions; ++i) openOne();
    for (int i = 0; i < 10; ++i) ioContext().poll();
    const std::size_t after = residentBytes();
    const std::int64_t heapAfter = heapBytes.load();
    const std::size_t fdsAfter = testing::openDescriptorCount();
    std::int64_t buffered = 0;
    for (auto& s : sessions) buffered += s->bufferedBytes();
    double perSession = (static_cast<double>(after) - static_cast<double>(before) - static_cast<double>(buffered)) /
                        kSessions;
    const double heapPerSession = static_cast<double>(heapAfter - heapBefore - buffered) / kSessions;
    state.counters["rss_bytes_per_session"] = perSession;
    state.counters["heap_bytes_per_session"] = heapPerSession;
    samples["heap"].push_back(heapPerSession);
    samples["rss"].push_back(perSession);
    state.counters["fds_per_session"] = static_cast<double>(fdsAfter - fdsBefore) / kSessions;
    extras["idle descriptors per session"] = static_cast<double>(fdsAfter - fdsBefore) / kSessions;
    for (auto& s : sessions) s->Close();
    testing::runIoUntil([&] { return running == 0; });
  }
}

BENCHMARK(BM_ThroughputPair)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachReplayFullBuffer)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using tarnwick::samples;
  if (!samples["bare"].empty() && !samples["session"].empty()) {
    double bare = tarnwick::median(samples["bare"]);
    double session = tarnwick::median(samples["session"]);
    std::printf("throughput of cat of 100 MB, median of %zu pairs: bare pty %.0f ms (%.1f MB/s), session %.0f ms "
                "(%.1f MB/s); session/bare throughput ratio: median per pair %.3f, of medians %.3f\n",
                samples["bare"].size(), bare * 1000, 100 / bare, session * 1000, 100 / session,
                tarnwick::median(samples["ratio"]), bare / session);
    std::printf("agent CPU time per run, median: bare pty %.0f ms, session %.0f ms\n",
                tarnwick::median(samples["cpu bare"]) * 1000, tarnwick::median(samples["cpu session"]) * 1000);
  }
  if (!samples["heap"].empty()) {
    std::printf("200 idle sessions (sleep), per session, buffers excluded: heap %.0f bytes (median), "
                "resident set %.0f bytes (median)\n",
                tarnwick::median(samples["heap"]), tarnwick::median(samples["rss"]));
  }
  for (const auto& [name, value] : tarnwick::extras) std::printf("%s: %.1f\n", name.c_str(), value);
  std::error_code ec;
  if (tarnwick::bigFileMade) std::filesystem::remove(tarnwick::bigFile(), ec);
  return 0;
}
