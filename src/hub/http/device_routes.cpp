// Approving a machine: the user code a person types, looked up within the
// code-entry limit, and the approval that makes the machine.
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

// Looks up a typed user code for an account, within the code-entry limit:
// the device it belongs to, or the answer to give instead.
std::array<std::string, 2> Hub::codeEntryKeys(const Request& request, std::int64_t userID) {
  return {"user:" + std::to_string(userID), "addr:" + addressKey(request.Address)};
}

Reply Hub::codeMissed(const Request& request, std::int64_t userID) {
  const auto now = Clock::now();
  for (const auto& key : codeEntryKeys(request, userID)) codeThrottle_.count(key, now);
  return Reply::error(404, "unknown or expired code");
}

asio::awaitable<Hub::CodeLookup> Hub::pendingCode(const Request& request, std::int64_t userID, std::string_view typed) {
  CodeLookup lookup;
  const auto now = Clock::now();
  for (const auto& key : codeEntryKeys(request, userID)) {
    if (auto wait = codeThrottle_.wait(key, now)) {
      lookup.Refusal = tooMany(*wait);
      co_return lookup;
    }
  }
  // Counted before the look-up is awaited, and given back when the code
  // names a pending device: guesses made side by side get no more tries
  // than guesses made one after the other.
  const auto keys = codeEntryKeys(request, userID);
  for (const auto& key : keys) codeThrottle_.count(key, now);
  auto code = normalizeUserCode(typed);
  if (code) {
    auto deviceCodeByUserCodeJob = [s = store_, c = *code] { return s->deviceCodeByUserCode(c, unixNow()); };
    auto found = co_await runBlocking(std::move(deviceCodeByUserCodeJob));
    if (!found) {
      lookup.Refusal = storeFailed(found.error());
      co_return lookup;
    }
    if (*found && (*found)->MachineID.empty()) {
      for (const auto& key : keys) codeThrottle_.giveBack(key);
      lookup.Code = *code;
      lookup.Device = std::move(**found);
      co_return lookup;
    }
  }
  lookup.Refusal = Reply::error(404, "unknown or expired code");
  co_return lookup;
}

asio::awaitable<Reply> Hub::pendingDevice(const Request& request) {
  auto caller = co_await account(request, false);
  if (!caller) co_return caller.Refusal;
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
  std::string_view target(request.Message.target().data(), request.Message.target().size());
  auto query = target.find("?code=");
  const std::string_view typed = query == std::string_view::npos ? std::string_view() : target.substr(query + 6);
  CodeLookup lookup = co_await pendingCode(request, caller->UserID, typed);
  if (lookup.Refusal) co_return std::move(*lookup.Refusal);
  const DeviceCodeRecord& device = lookup.Device;
  std::string out = "{";
  appendField(out, "machineName", device.MachineName, true);
  appendField(out, "os", device.OS);
  appendField(out, "hostHint", device.HostHint);
  appendField(out, "address", device.Address);
  out += ",\"expiresIn\":" + std::to_string(std::max<std::int64_t>(0, device.ExpiresAt - unixNow())) + "}";
  co_return Reply::json(200, std::move(out));
}

asio::awaitable<Reply> Hub::approve(const Request& request) {
  auto caller = co_await account(request, true);
  if (!caller) co_return caller.Refusal;
  if (auto refused = forPeopleOnly(*caller)) co_return std::move(*refused);
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string typed = textField(*body, "userCode");
  CodeLookup lookup = co_await pendingCode(request, caller->UserID, typed);
  if (lookup.Refusal) co_return std::move(*lookup.Refusal);
  MachineRecord machine;
  machine.ID = newMachineID();
  machine.UserID = caller->UserID;
  std::string name = clip(textField(*body, "name"), kNameLimit);
  machine.Name = name.empty() ? lookup.Device.MachineName : name;
  machine.OS = lookup.Device.OS;
  machine.HostHint = lookup.Device.HostHint;
  machine.PairingSecret = pairingSecret();
  auto approveDeviceCodeJob = [s = store_, c = lookup.Code, machine] { return s->approveDeviceCode(c, unixNow(), machine); };
  auto approved = co_await runBlocking(std::move(approveDeviceCodeJob));
  if (!approved) co_return storeFailed(approved.error());
  // Taken or expired since it was looked up.
  if (!*approved) co_return codeMissed(request, caller->UserID);
  std::string out = "{";
  appendField(out, "machineId", machine.ID, true);
  out += "}";
  co_return Reply::json(200, std::move(out));
}

}  // namespace tarnwick::hub
