#include "attach/machines.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdio>

#include "backend/client.hpp"
#include "platform/console.hpp"
#include "support/format.hpp"
#include "support/json_text.hpp"
#include "support/output.hpp"
#include "support/unicode.hpp"

namespace tarnwick {
namespace {

namespace json = boost::json;

constexpr std::size_t kPickerReadSize = 4096;

bool isKey(const json::key_value_pair& member, std::string_view fieldKey) {
  return jsonKeyEquals(std::string_view(member.key().data(), member.key().size()), fieldKey);
}

// A string field: null leaves it as it is; another type is an error.
Result<> takeString(const json::value& value, std::string_view key, std::string& out) {
  if (value.is_null()) return {};
  const json::string* s = value.if_string();
  if (s == nullptr) {
    return fail("\"" + std::string(key) + "\" is " + std::string(jsonKindName(value)) + ", not a string");
  }
  out.assign(s->data(), s->size());
  return {};
}

Result<machineEntry> decodeEntry(const json::value& value) {
  machineEntry entry;
  if (value.is_null()) return entry;
  const json::object* object = value.if_object();
  if (object == nullptr) return fail("a machine is " + std::string(jsonKindName(value)) + ", not an object");
  for (const auto& member : *object) {
    Result<> taken;
    if (isKey(member, "id")) {
      taken = takeString(member.value(), "id", entry.ID);
    } else if (isKey(member, "name")) {
      taken = takeString(member.value(), "name", entry.Name);
    } else if (isKey(member, "os")) {
      taken = takeString(member.value(), "os", entry.OS);
    } else if (isKey(member, "hostHint")) {
      taken = takeString(member.value(), "hostHint", entry.HostHint);
    } else if (isKey(member, "pairingSecret")) {
      taken = takeString(member.value(), "pairingSecret", entry.PairingSecret);
    } else if (isKey(member, "online")) {
      if (member.value().is_bool()) {
        entry.Online = member.value().as_bool();
      } else if (!member.value().is_null()) {
        taken = fail("\"online\" is " + std::string(jsonKindName(member.value())) + ", not a boolean");
      }
    } else if (isKey(member, "lastSeenAt")) {
      if (member.value().is_null()) {
        entry.LastSeenAt.reset();
      } else {
        std::string seen;
        taken = takeString(member.value(), "lastSeenAt", seen);
        if (taken) entry.LastSeenAt = std::move(seen);
      }
    }
    if (!taken) return fail(taken.error());
  }
  return entry;
}

Error listError(std::string text) { return Error(std::move(text)); }

// Go-style decimal integer: an optional sign, then only digits.
std::optional<long long> parseChoice(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<machineEntry> runPicker(const std::vector<machineEntry>& machines, std::string_view ownMachineID) {
  if (!platform::isTerminal(stdin)) return fail("stdin is not a TTY; pass the target machine name as an argument");
  std::string listing = "Available machines:\n";
  for (std::size_t i = 0; i < machines.size(); ++i) {
    const machineEntry& m = machines[i];
    listing += "  [" + std::to_string(i + 1) + "] " + escapeControls(m.Name) + "  " + escapeControls(m.OS);
    if (m.ID == ownMachineID) listing += " (this machine)";
    if (m.LastSeenAt) listing += "  last seen " + escapeControls(*m.LastSeenAt);
    listing += "\n";
  }
  listing += "\nPick a number: ";
  writeText(stderr, listing);

  // One line: the bytes up to and including the first line feed, read
  // through a buffer of its own (what it read past the line is dropped).
  std::string line;
  std::vector<std::uint8_t> buffer(kPickerReadSize);
  for (;;) {
    auto got = platform::readStdin(buffer);
    if (!got) return fail(got.error().wrap("read input"));
    if (*got == 0) return fail("read input: EOF");
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
    auto feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      break;
    }
    line.append(chunk);
  }
  auto number = parseChoice(unicode::trimSpace(line));
  if (!number || *number < 1 || static_cast<unsigned long long>(*number) > machines.size()) {
    return fail("invalid choice");
  }
  return machines[static_cast<std::size_t>(*number - 1)];
}

}  // namespace

Result<std::vector<machineEntry>> decodeMachinesResp(std::string_view body) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  std::optional<std::string> lenient = replaceLoneSurrogates(body);
  json::error_code ec;
  json::value doc = json::parse(lenient ? std::string_view(*lenient) : body, ec, json::storage_ptr(), options);
  if (ec) return fail(ec.message());
  std::vector<machineEntry> machines;
  if (doc.is_null()) return machines;
  const json::object* object = doc.if_object();
  if (object == nullptr) return fail("the reply is " + std::string(jsonKindName(doc)) + ", not an object");
  for (const auto& member : *object) {
    if (!isKey(member, "machines")) continue;
    machines.clear();
    if (member.value().is_null()) continue;
    const json::array* list = member.value().if_array();
    if (list == nullptr) {
      return fail("\"machines\" is " + std::string(jsonKindName(member.value())) + ", not an array");
    }
    for (const json::value& item : *list) {
      auto entry = decodeEntry(item);
      if (!entry) return fail(entry.error());
      machines.push_back(std::move(*entry));
    }
  }
  return machines;
}

boost::asio::awaitable<Result<std::vector<machineEntry>>> fetchMachines(const AgentConfig& config,
                                                                         net::HttpClient& client) {
  net::HttpRequest request;
  request.Method = "GET";
  request.URL = config.BackendURL + "/machines";
  request.Headers.emplace_back("Authorization", "Bearer " + config.SessionToken);
  request.BodyLimit = kMachineListLimit;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail(reply.error());
  // A body that broke off is judged by what arrived.
  if (reply->Status == 200) {
    auto machines = decodeMachinesResp(reply->Body);
    if (!machines) co_return fail(machines.error().wrap("list machines: bad json"));
    co_return machines;
  }
  if (reply->Status == 401) co_return fail(listError(std::string(kSessionExpired)));
  co_return fail(listError("list machines: HTTP " + std::to_string(reply->Status) + ": " +
                           std::string(unicode::trimSpace(reply->Body))));
}

Result<machineEntry> selectMachine(const std::vector<machineEntry>& machines, std::string_view selector) {
  for (const machineEntry& m : machines) {
    if (m.ID == selector) return m;
  }
  std::vector<const machineEntry*> exact;
  for (const machineEntry& m : machines) {
    if (unicode::equalFold(m.Name, selector)) exact.push_back(&m);
  }
  if (exact.size() == 1) return *exact.front();
  if (exact.size() > 1) {
    // Each with what tells them apart, so that the right --id can be taken.
    std::string text = "multiple machines named " + quote(selector) + " \u2014 disambiguate with --id <uuid>:";
    for (const machineEntry* m : exact) {
      text += "\n  " + escapeControls(m->ID) + "  " + escapeControls(m->Name) + "  " +
              (m->OS.empty() ? std::string("?") : escapeControls(m->OS));
      if (m->Online) text += *m->Online ? "  online" : "  offline";
    }
    return fail(std::move(text));
  }
  const std::string prefix = unicode::toLower(selector);
  std::vector<const machineEntry*> matches;
  for (const machineEntry& m : machines) {
    if (unicode::toLower(m.Name).starts_with(prefix)) matches.push_back(&m);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    return fail("no machine named " + quote(selector) + " (use 'tarnwick attach' with no args to list)");
  }
  std::string names;
  for (const machineEntry* m : matches) {
    if (!names.empty()) names += ", ";
    names += m->Name;
  }
  return fail("ambiguous prefix " + quote(selector) + " matches: " + names);
}

Result<machineEntry> pickMachine(const std::vector<machineEntry>& machines, std::string_view selector,
                                 std::string_view ownMachineID) {
  if (!selector.empty()) return selectMachine(machines, selector);
  return runPicker(machines, ownMachineID);
}

}  // namespace tarnwick
