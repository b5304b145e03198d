// The bell hook in a session's read loop: one trigger per chunk that rang,
// and no scanning at all without a notifier. Real programs in a real pseudo
// terminal; the pushes reach the fake backend.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "backend/bell.hpp"
#include "backend_support.hpp"
#include "common/fake_backend.hpp"
#include "common/io_run.hpp"
#include "common/recording_sender.hpp"
#include "session/session.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// Runs program in a session until it ends; the session's last scanner state.
std::uint8_t runSession(const std::vector<std::string>& program) {
  auto session = runIo(openCommandSession(80, 24, "", program));
  if (!session) throw std::runtime_error(session.error().message());
  auto s = *session;
  registry.Add(s);
  runIo(s->Attach(makeRecorder(), 0));
  bool done = false;
  asio::co_spawn(ioContext(), s->ReadLoop(), [&](std::exception_ptr) { done = true; });
  runIoUntil([&] { return done; }, 20s);
  return s->bellState();
}

class SessionBellTest : public ::testing::Test {
 protected:
  FakeBackend backend;
  void SetUp() override { backend.reply("/notifications/push", FakeReply::json(200, "")); }
  void TearDown() override { installBellNotifier(nullptr); }

  // A notifier whose clock moves past the quiet period on every look, so
  // each trigger becomes a push.
  void installEagerNotifier() {
    auto now = std::make_shared<BackendClock::Clock::time_point>();
    BackendClock clock = BackendClock::real();
    clock.Now = [now] { return *now += 31s; };
    installBellNotifier(newBellNotifier(configFor(backend.baseURL()), nullptr, clock));
  }
  std::size_t pushesAfterSettling(std::size_t expected) {
    // The pushes run on the io context: keep it going while they arrive,
    // and a little longer for any that should not.
    auto limit = std::chrono::steady_clock::now() + 5s;
    runIoUntil([&] {
      return backend.requestsTo("/notifications/push").size() >= expected || std::chrono::steady_clock::now() > limit;
    });
    auto until = std::chrono::steady_clock::now() + 300ms;
    runIoUntil([&] { return std::chrono::steady_clock::now() > until; });
    return backend.requestsTo("/notifications/push").size();
  }
};

TEST_F(SessionBellTest, OneTriggerPerChunkThatRang) {
  installEagerNotifier();
  // Five bells written at once arrive in one chunk: one push.
  runSession({"/bin/sh", "-c", "printf 'x\\a\\a\\a\\a\\ay'"});
  EXPECT_EQ(pushesAfterSettling(1), 1u);
  // Two bells a moment apart arrive in two chunks: two pushes. A window
  // title in between rings nothing.
  runSession({"/bin/sh", "-c", "printf '\\a'; sleep 0.3; printf '\\033]0;t\\a'; sleep 0.3; printf '\\a'"});
  EXPECT_EQ(pushesAfterSettling(3), 3u);
}

TEST_F(SessionBellTest, NoNotifierNoScanning) {
  installBellNotifier(nullptr);
  // Output that ends inside an escape would leave the scanner mid-sequence.
  EXPECT_EQ(runSession({"/bin/sh", "-c", "printf 'a\\a\\033'"}), 0);
  installEagerNotifier();
  EXPECT_EQ(runSession({"/bin/sh", "-c", "printf 'a\\033'"}), kBellEscape);
  EXPECT_EQ(pushesAfterSettling(0), 0u);
}

}  // namespace
}  // namespace tarnwick::testing
