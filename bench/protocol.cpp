// Speed of the protocol's hot and warm paths, each against a reference in
// the same run:
//   - encodeOutput of a 4096-byte chunk and decodeInput of a 4096-byte
//     frame, against a plain copy of 4096 bytes into a fresh vector (sized
//     then filled with memcpy, and built straight from the bytes);
//   - verifyAuth of a valid request (fresh nonce each time);
//   - encoding and decoding of typical control envelopes.
// At the end the throughput ratios of the frame codecs to the copy are
// printed from the medians (or single runs without repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pairing/pairing.hpp"
#include "protocol/protocol.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t kChunk = 4096;

Bytes chunk() {
  Bytes data(kChunk);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

void BM_Copy4096(benchmark::State& state) {
  const Bytes data = chunk();
  for (auto _ : state) {
    Bytes copy(data.size());
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Copy4096);

// The same copy without the zero-filling that a sized vector does first.
void BM_CopyConstruct4096(benchmark::State& state) {
  const Bytes data = chunk();
  for (auto _ : state) {
    Bytes copy(data.begin(), data.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CopyConstruct4096);

void BM_EncodeOutput4096(benchmark::State& state) {
  const Bytes data = chunk();
  std::uint32_t seq = 0;
  for (auto _ : state) {
    Bytes frame = encodeOutput(7, ++seq, data);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeOutput4096);

void BM_DecodeInput4096(benchmark::State& state) {
  const Bytes frame = encodeInput(7, chunk());
  for (auto _ : state) {
    auto decoded = decodeInput(frame);
    benchmark::DoNotOptimize(decoded->Payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DecodeInput4096);

// Valid requests prepared in batches outside the timed region, each with
// its own nonce; the cache is emptied with each new batch, so it never
// fills. keepAboveHalf keeps more than 2048 entries in the cache, where
// every admission also scans the cache for stale entries.
void verifyAuthLoop(benchmark::State& state, bool keepAboveHalf) {
  const Bytes secret(32, 0x42);
  constexpr std::int64_t now = 1700000000;
  const SecondsClock clock = [] { return now; };
  authNonceCache cache(clock);
  constexpr std::size_t kBatch = 1024;
  std::vector<AuthPayload> batch;
  std::size_t next = kBatch;
  std::uint64_t serial = 0;
  const auto refill = [&] {
    batch.clear();
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.push_back(makeAuthPayload(secret, "phone", "nonce-" + std::to_string(serial++), now));
    }
    if (!keepAboveHalf || cache.size() + kBatch > 4000) cache.clear();
    while (keepAboveHalf && cache.size() <= 2048) {
      cache.acceptOnce("filler-" + std::to_string(serial++), now);
    }
    next = 0;
  };
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    const auto& p = batch[next++];
    std::string reason = verifyAuth(secret, p.DeviceID, p.Nonce, p.Timestamp, p.HMAC, clock, cache);
    if (!reason.empty()) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(reason);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_VerifyAuth(benchmark::State& state) { verifyAuthLoop(state, false); }
void BM_VerifyAuthCacheAboveHalf(benchmark::State& state) { verifyAuthLoop(state, true); }
BENCHMARK(BM_VerifyAuth);
BENCHMARK(BM_VerifyAuthCacheAboveHalf);

void BM_EncodeSessionOpened(benchmark::State& state) {
  std::uint32_t id = 0;
  for (auto _ : state) {
    std::string text = encodeServerMessage(kTypeSessionOpened, SessionOpenedPayload{++id});
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeSessionOpened);

void BM_DecodeSessionOpened(benchmark::State& state) {
  const std::string text = encodeServerMessage(kTypeSessionOpened, SessionOpenedPayload{3});
  for (auto _ : state) {
    auto m = decodeServerMessage(text);
    auto p = decodePayload<SessionOpenedPayload>(m->Payload);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeSessionOpened);

void BM_EncodeResize(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = encodeClientMessage(kTypeResize, ResizePayload{3, 120, 40});
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeResize);

void BM_DecodeResize(benchmark::State& state) {
  const std::string text = encodeClientMessage(kTypeResize, ResizePayload{3, 120, 40});
  for (auto _ : state) {
    auto m = decodeClientMessage(text);
    auto p = decodePayload<ResizePayload>(m->Payload);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeResize);

AuthPayload sampleAuth() {
  return makeAuthPayload(Bytes(32, 0x42), "tarnwick-attach", "bm9uY2Utbm9uY2Utbm9uYw==", 1700000000);
}

void BM_EncodeAuth(benchmark::State& state) {
  const AuthPayload p = sampleAuth();
  for (auto _ : state) {
    std::string text = encodeClientMessage(kTypeAuth, p);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EncodeAuth);

void BM_DecodeAuth(benchmark::State& state) {
  const std::string text = encodeClientMessage(kTypeAuth, sampleAuth());
  for (auto _ : state) {
    auto m = decodeClientMessage(text);
    auto p = decodePayload<AuthPayload>(m->Payload);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DecodeAuth);

// Keeps the CPU time per iteration of each benchmark's median (or of its
// only run) for the ratios printed at the end; CPU time, because the wall
// clock also counts whatever else the machine is doing.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) times[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }
  void printRatios() const {
    std::printf("\nthroughput relative to a plain 4096-byte copy (1.00 = as fast; aim >= 0.50):\n");
    for (const char* reference : {"BM_Copy4096", "BM_CopyConstruct4096"}) {
      const auto ref = times.find(reference);
      if (ref == times.end()) continue;
      for (const char* name : {"BM_EncodeOutput4096", "BM_DecodeInput4096"}) {
        const auto it = times.find(name);
        if (it != times.end()) std::printf("  %-20s vs %-21s %.2f\n", name, reference, ref->second / it->second);
      }
    }
  }

 private:
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnwick::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
