// The routes an agent calls: the device-code login it starts and polls,
// its heartbeat, and the bells it pushes.
#include "hub/http/hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hub/http/route_support.hpp"
#include "hub/secrets.hpp"
#include "hub/store/timestamps.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

asio::awaitable<Reply> Hub::deviceInit(const Request& request) {
  const auto now = Clock::now();
  const std::string address = addressKey(request.Address);
  if (auto wait = initThrottle_.wait(address, now)) co_return tooMany(*wait);
  initThrottle_.count(address, now);
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  // Pending codes are capped per address and in all (a code holds its
  // place until it expires).
  if (!pendingCodes_.take(address, now, now + std::chrono::seconds(kCodeLifetime))) {
    co_return tooMany(std::chrono::seconds(kCodeLifetime));
  }
  DeviceCodeRecord code;
  code.MachineName = clip(textField(*body, "machineName"), kNameLimit);
  code.OS = clip(textField(*body, "os"), kNameLimit);
  code.HostHint = clip(textField(*body, "hostHint"), kNameLimit);
  code.Address = request.Address;
  code.ExpiresAt = unixNow() + kCodeLifetime;
  const std::string deviceCode = newToken();
  code.DeviceCodeHash = tokenHash(deviceCode);
  // A clash with a live user code is rare (2.6e10 codes): draw again.
  for (int attempt = 0;; ++attempt) {
    code.UserCode = newUserCode();
    auto addDeviceCodeJob = [s = store_, code] { return s->addDeviceCode(code); };
    auto added = co_await runBlocking(std::move(addDeviceCodeJob));
    if (added) break;
    if (attempt == 4) co_return storeFailed(added.error());
  }
  std::string out = "{";
  appendField(out, "userCode", formatUserCode(code.UserCode), true);
  appendField(out, "deviceCode", deviceCode);
  out += ",\"expiresIn\":" + std::to_string(kCodeLifetime) + ",\"pollInterval\":" + std::to_string(kPollInterval) + "}";
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::devicePoll(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string deviceCode = textField(*body, "deviceCode");
  if (deviceCode.empty()) co_return Reply::error(400, "deviceCode missing");
  const std::string hash = tokenHash(deviceCode);
  const auto now = Clock::now();
  // Only codes that exist are paced: a poll of a known code sooner than
  // its interval is answered without a look-up.
  if (pollPacer_.tooSoon(hash, now, std::chrono::seconds(kPollInterval))) {
    co_return Reply::json(200, "{\"status\":\"pending\"}");
  }
  // A code that does not exist is counted against the address and never
  // stored; the count is made before the look-up and given back when the
  // code turns out to exist.
  const std::string address = "addr:" + addressKey(request.Address);
  if (auto wait = pollMissThrottle_.wait(address, now)) co_return tooMany(*wait);
  pollMissThrottle_.count(address, now);
  auto deviceCodeByHashJob = [s = store_, hash] { return s->deviceCodeByHash(hash); };
  auto found = co_await runBlocking(std::move(deviceCodeByHashJob));
  if (!found) co_return storeFailed(found.error());
  if (!*found || (*found)->ExpiresAt <= unixNow()) {
    pollPacer_.forget(hash);
    co_return Reply::json(200, "{\"status\":\"expired\"}");
  }
  pollMissThrottle_.giveBack(address);
  const auto left = std::chrono::seconds(std::max<std::int64_t>(0, (*found)->ExpiresAt - unixNow()));
  pollPacer_.noted(hash, Clock::now(), Clock::now() + left);
  const DeviceCodeRecord& code = **found;
  if (code.MachineID.empty()) co_return Reply::json(200, "{\"status\":\"pending\"}");

  // Approved: the machine's secrets are made now and exist outside the
  // store only in this answer.
  const std::string agentToken = newToken();
  const std::string controllerToken = newToken();
  SessionRecord controller{tokenHash(controllerToken), code.UserID, code.MachineID, unixNow() + settings_.ControllerLifetime.count(), 0};
  auto collectDeviceCodeJob = [s = store_, hash, a = tokenHash(agentToken), controller] {
    return s->collectDeviceCode(hash, a, controller);
  };
  auto collected = co_await runBlocking(std::move(collectDeviceCodeJob));
  if (!collected) co_return storeFailed(collected.error());
  pollPacer_.forget(hash);
  if (!*collected) co_return Reply::json(200, "{\"status\":\"expired\"}");
  auto machineByIDJob = [s = store_, id = code.MachineID] { return s->machineByID(id); };
  auto machine = co_await runBlocking(std::move(machineByIDJob));
  if (!machine || !*machine) co_return storeFailed(machine ? Error("machine vanished") : machine.error());
  std::string out = "{";
  appendField(out, "status", "ok", true);
  appendField(out, "agentToken", agentToken);
  appendField(out, "machineId", code.MachineID);
  appendField(out, "machineName", (*machine)->Name);
  appendField(out, "pairingSecret", (*machine)->PairingSecret);
  appendField(out, "sessionToken", controllerToken);
  out += "}";
  logger::print("[hub] machine " + code.MachineID + " paired");
  co_return Reply::json(200, std::move(out));
}
asio::awaitable<Reply> Hub::heartbeat(const Request& request, const std::string& id) {
  auto machine = co_await agent(request, id);
  if (!machine) co_return machine.Refusal;
  auto body = objectBody(request);
  std::optional<std::string> hint;
  if (body) {
    std::string text = clip(textField(*body, "hostHint"), kNameLimit);
    if (!text.empty()) hint = std::move(text);
  }
  auto noteSeenJob = [s = store_, id, hint] { return s->noteSeen(id, unixNow(), hint); };
  auto noted = co_await runBlocking(std::move(noteSeenJob));
  if (!noted) co_return storeFailed(noted.error());
  co_return Reply::json(200, "{}");
}

asio::awaitable<Reply> Hub::push(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  auto machine = co_await agent(request, textField(*body, "machineId"));
  if (!machine) co_return machine.Refusal;
  const auto now = Clock::now();
  if (auto wait = bellThrottle_.wait(machine->ID, now)) co_return tooMany(*wait);
  bellThrottle_.count(machine->ID, now);
  std::string sessionName = clip(textField(*body, "sessionName"), kNameLimit);
  asio::co_spawn(ioContext(), bells_.deliver({machine->UserID, machine->ID, machine->Name, std::move(sessionName)}),
                 LogFailure("[push]"));
  co_return Reply::json(202, "{}");
}

}  // namespace tarnwick::hub
