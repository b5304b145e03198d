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

// The same, line by line, for a text made of lines (the machines that share
// a name, one a line).
std::string shownLines(const Error& error) {
  std::string out;
  std::string_view text = error.message();
  for (;;) {
    const auto end = text.find('\n');
    out += escapeControls(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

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

void runAttach(const std::string& selector, AttachOptions options) {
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
  if (!target) failWith(shownLines(target.error()) + "\n");

  auto attached = runToEnd(runAttachSession(*config, *target, backendClient(), options));
  settle();
  if (!attached) failWith("\nattach: " + shown(attached.error()) + "\n");
  // Without reconnecting, the ends stay as quiet as they always were.
  if (!options.Reconnect) return;
  std::string_view why;
  switch (*attached) {
    case AttachEnd::RemoteExit: why = "[tarnwick] the remote shell exited"; break;
    case AttachEnd::Left: why = "[tarnwick] detached"; break;
    case AttachEnd::InputEnded: why = "[tarnwick] end of input; detached"; break;
    case AttachEnd::Closed: why = "[tarnwick] connection closed"; break;
  }
  // On a line of its own: the remote prompt may have left the cursor
  // anywhere on the last line.
  writeText(stderr, "\n" + std::string(why) + "\n");
}

}  // namespace tarnwick
