#include "attach/attach.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "attach/handshake.hpp"
#include "attach/machines.hpp"
#include "backend/client.hpp"
#include "config/config.hpp"
#include "platform/private_files.hpp"
#include "support/format.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"
#include "support/process_exit.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kNoControllerToken =
    "This install was paired before 'attach' shipped \u2014 it doesn't have\n"
    "a controller token. Re-pair with 'tarnwick logout && tarnwick login'\n"
    "to get one.\n";

// A failure's text as shown: it may carry the backend's or the remote
// agent's own words (a reply body, machine names, an "error" message).
std::string shown(const Error& error) { return escapeControls(error.message()); }

[[noreturn]] void failWith(std::string_view text) {
  std::fflush(stdout);
  writeText(stderr, text);
  exitProcess(1);
}

// Lets the attach's own tasks, cancelled by now, run to their ends before
// the process goes on to exit (bounded: nothing of theirs waits long).
void settle() {
  auto& io = ioContext();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) break;
  }
}

}  // namespace

void runAttach(const std::string& selector) {
  auto config = loadConfig();
  if (!config && config.error().code() == platform::PrivateFileErrc::NotPrivate) {
    failWith(config.error().message() + "\n");  // names the fix; it is no lack of a login
  }
  if (!config) failWith("not logged in (run 'tarnwick login').\n");
  if (config->SessionToken.empty()) failWith(kNoControllerToken);

  auto machines = runToEnd(fetchMachines(*config, backendClient()));
  if (!machines) failWith("couldn't list machines: " + shown(machines.error()) + "\n");
  if (machines->empty()) {
    failWith("No paired machines on this account. Run 'tarnwick login' on the machine you want to control.\n");
  }
  auto target = pickMachine(*machines, selector, config->MachineID);
  if (!target) failWith(shown(target.error()) + "\n");

  auto attached = runToEnd(runAttachSession(*config, *target, backendClient()));
  settle();
  if (!attached) failWith("\nattach: " + shown(attached.error()) + "\n");
}

}  // namespace tarnwick
