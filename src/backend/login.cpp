#include "backend/login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <variant>

#include "backend/client.hpp"
#include "config/config.hpp"
#include "pairing/pairing.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#include "support/format.hpp"
#include "support/json_text.hpp"
#include "support/output.hpp"
#include "support/runtime.hpp"
#include "support/process_exit.hpp"

namespace tarnwick {
namespace {

namespace json = boost::json;

// Longest wait taken from a reply (about 95 years): keeps time arithmetic
// far from overflow whatever number the backend sends.
constexpr std::int64_t kLongestSeconds = 3'000'000'000;
constexpr std::chrono::seconds kDefaultPollInterval{2};

const std::string kBoxRule =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";  // 62

struct ReplyField {
  std::string_view Key;
  std::variant<std::string*, std::int64_t*> Target;
};

Result<> decodeReply(std::string_view body, std::initializer_list<ReplyField> fields) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  json::error_code ec;
  json::value doc = json::parse(body, ec, json::storage_ptr(), options);
  if (ec) return fail(ec.message());
  if (doc.is_null()) return {};
  const json::object* object = doc.if_object();
  if (object == nullptr) return fail("the reply is " + std::string(jsonKindName(doc)) + ", not an object");
  std::string typeError;
  for (const auto& entry : *object) {
    std::string_view key(entry.key().data(), entry.key().size());
    const json::value& value = entry.value();
    for (const ReplyField& field : fields) {
      if (!jsonKeyEquals(key, field.Key)) continue;
      if (value.is_null()) break;
      if (auto* text = std::get_if<std::string*>(&field.Target)) {
        if (const json::string* s = value.if_string()) {
          (*text)->assign(s->data(), s->size());
        } else if (typeError.empty()) {
          typeError = "\"" + std::string(field.Key) + "\" is " + std::string(jsonKindName(value)) + ", not a string";
        }
      } else {
        auto* number = std::get<std::int64_t*>(field.Target);
        if (value.is_int64()) {
          *number = value.get_int64();
        } else if (typeError.empty()) {
          typeError = "\"" + std::string(field.Key) + "\" is " + std::string(jsonKindName(value)) +
                      ", not an integer of 64 bits";
        }
      }
      break;
    }
  }
  if (!typeError.empty()) return fail(typeError);
  return {};
}

std::chrono::seconds boundedSeconds(std::int64_t seconds) {
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, -kLongestSeconds, kLongestSeconds));
}

std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    appendJsonString(out, key);
    out += ":";
    appendJsonString(out, value);
  }
  out += "}";
  return out;
}

}  // namespace

Result<initResp> decodeInitResp(std::string_view body) {
  initResp out;
  auto decoded = decodeReply(body, {{"userCode", &out.UserCode},
                                    {"deviceCode", &out.DeviceCode},
                                    {"expiresIn", &out.ExpiresIn},
                                    {"pollInterval", &out.PollInterval}});
  if (!decoded) return fail(decoded.error());
  return out;
}

Result<pollResp> decodePollResp(std::string_view body) {
  pollResp out;
  auto decoded = decodeReply(body, {{"status", &out.Status},
                                    {"agentToken", &out.AgentToken},
                                    {"machineId", &out.MachineID},
                                    {"machineName", &out.MachineName},
                                    {"pairingSecret", &out.PairingSecret},
                                    {"sessionToken", &out.SessionToken}});
  if (!decoded) return fail(decoded.error());
  return out;
}

asio::awaitable<int> loginFlow(LoginOptions options) {
  auto out = options.Out ? options.Out : [](std::string_view text) { writeText(stdout, text); };
  auto err = options.Err ? options.Err : [](std::string_view text) { writeText(stderr, text); };
  net::HttpClient& client = options.Client ? *options.Client : backendClient();
  const BackendClock& clock = options.Clock;

  if (auto existing = loadConfig(); existing && !existing->AgentToken.empty()) {
    err("Already logged in as machine " + quote(existing->MachineName) +
        " (id=" + escapeControls(existing->MachineID) + ").\nRun 'tarnwick logout' first to re-pair.\n");
    co_return 1;
  }

  const std::string base =
      options.BackendURL.empty() ? effectiveBackendURL() : normalizeBackendURL(options.BackendURL);
  const bool ownHub = base != normalizeBackendURL(kDefaultBackendURL);
  const std::string host = hostname();
  // Requests are built before they are awaited (GCC 12 mishandles
  // braced temporaries inside a co_await expression).
  net::HttpRequest initRequest = jsonPost(
      base + "/devices/init", jsonObject({{"machineName", host}, {"os", platform::osName()}, {"hostHint", host}}));
  auto init = co_await client.send(std::move(initRequest));
  if (!init) {
    err("init failed: " + init.error().message() + "\n");
    if (!ownHub) err("(that is the built-in backend; for a hub of your own: tarnwick login --backend URL)\n");
    co_return 1;
  }
  if (init->Status != 200) {
    err("init failed (" + std::to_string(init->Status) + "): " + escapeControls(init->Body) + "\n");
    co_return 1;
  }
  auto code = init->BodyError ? Result<initResp>(fail(*init->BodyError)) : decodeInitResp(init->Body);
  if (!code) {
    err("init: bad json: " + code.error().message() + "\n");
    co_return 1;
  }

  out("\n");
  out("\u250c" + kBoxRule + "\n");
  if (ownHub) {
    // The hub's own page, in its own words, at the address this login uses.
    out("\u2502 Open " + escapeControls(base) + "/ \u2192 Add a machine, and type this code:\n");
  } else {
    out("\u2502 Open the tarnwick app on your phone (signed in to your account)\n");
    out("\u2502 \u2192 Add Machine \u2192 enter this code:\n");
  }
  out("\u2502\n");
  out("\u2502       " + escapeControls(code->UserCode) + "\n");
  out("\u2502\n");
  out("\u2502 This code expires in " + std::to_string(code->ExpiresIn / 60) + " minutes.\n");
  out("\u2514" + kBoxRule + "\n");
  out("\n");
  out("Waiting for confirmation");

  const auto deadline = clock.Now() + boundedSeconds(code->ExpiresIn);
  const std::chrono::seconds interval =
      code->PollInterval < 1 ? kDefaultPollInterval : boundedSeconds(code->PollInterval);
  const std::string pollBody = jsonObject({{"deviceCode", code->DeviceCode}});

  while (clock.Now() < deadline) {
    out(".");
    if (!co_await clock.SleepUntil(clock.Now() + interval)) co_return 1;
    // Any failure of a poll, and any HTTP status, just means: poll again.
    net::HttpRequest pollRequest = jsonPost(base + "/devices/poll", pollBody);
    auto reply = co_await client.send(std::move(pollRequest));
    if (!reply || reply->BodyError) continue;
    auto poll = decodePollResp(reply->Body);
    if (!poll) continue;
    if (poll->Status == "expired") {
      err("\nCode expired. Run `tarnwick login` again.\n");
      co_return 1;
    }
    if (poll->Status != "ok") continue;

    out(" \u2713\n");
    AgentConfig config;
    config.BackendURL = base;
    config.MachineID = poll->MachineID;
    config.MachineName = poll->MachineName;
    config.AgentToken = poll->AgentToken;
    config.PairingSecret = poll->PairingSecret;
    config.SessionToken = poll->SessionToken;
    // Settings written by hand before the login outlive it.
    if (auto earlier = loadConfig()) {
      config.RequireSealed = earlier->RequireSealed;
      config.RelayOnly = earlier->RelayOnly;
    }
    Result<> saved;
    {
      // Ctrl-C now would leave a temporary file behind; it takes effect
      // once the file is in place.
      platform::InterruptDeferral deferral;
      saved = saveConfig(config);
    }
    if (!saved) {
      err("couldn't save config: " + saved.error().message() + "\n");
      co_return 1;
    }
    out("\nLogged in as " + quote(poll->MachineName) + " (id=" + escapeControls(poll->MachineID) + ").\n");
    out("Token saved to " + configFilePath().string() + "\n");
    out("\nNext: 'tarnwick serve' to start the agent.\n");
    co_return 0;
  }
  err("\nTimed out waiting for confirmation.\n");
  co_return 1;
}

void runLogin(std::string backendURL) {
  LoginOptions options;
  options.BackendURL = std::move(backendURL);
  int status = runToEnd(loginFlow(std::move(options)));
  if (status != 0) exitProcess(status);
}

void runLogout() {
  if (auto cleared = clearConfig(); !cleared) {
    writeText(stderr, "couldn't clear config: " + cleared.error().message() + "\n");
    exitProcess(1);
  }
  (void)deleteSecret();
  writeText(stdout, "Logged out.\n");
}

}  // namespace tarnwick
