#include "config/config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "support/json_text.hpp"
#include "support/output.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::string_view kTempPattern = ".agent-*.json";
// Far more than any configuration login writes; a larger file is refused
// rather than read into memory whole.
constexpr std::size_t kConfigFileLimit = 1 << 20;

struct FieldKey {
  std::string_view Key;
  std::string AgentConfig::*Field;
  bool WrittenWhenEmpty;
};

// The file's text keys, in the order they are written.
constexpr FieldKey kFields[] = {
    {"backendUrl", &AgentConfig::BackendURL, true},
    {"machineId", &AgentConfig::MachineID, true},
    {"machineName", &AgentConfig::MachineName, false},
    {"agentToken", &AgentConfig::AgentToken, true},
    {"pairingSecret", &AgentConfig::PairingSecret, true},
    {"sessionToken", &AgentConfig::SessionToken, false},
};

// The boolean keys, written after the text keys and only when true.
struct FlagKey {
  std::string_view Key;
  bool AgentConfig::*Field;
};
constexpr FlagKey kFlags[] = {
    {"requireSealed", &AgentConfig::RequireSealed},
    {"relayOnly", &AgentConfig::RelayOnly},
};

// Each byte that is not part of valid UTF-8 becomes U+FFFD, as a lenient
// JSON reader delivers such strings.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Utf8Rune rune = decodeUtf8(s);
    if (rune.valid) {
      out.append(s.substr(0, rune.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(rune.width);
  }
  return out;
}

Result<AgentConfig> decodeConfig(std::string_view text, const fs::path& path) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;  // unknown keys may hold anything
  // A lone surrogate escape reads as U+FFFD, as the protocol reads it.
  const auto mended = replaceLoneSurrogates(text);
  if (mended) text = *mended;
  json::error_code ec;
  json::value doc = json::parse(text, ec, json::storage_ptr(), options);
  std::string where = "read " + platform::pathToUTF8(path) + ": ";
  if (ec) return fail(Error(where + "invalid JSON: " + ec.message()));

  AgentConfig config;
  if (doc.is_null()) return config;
  const json::object* object = doc.if_object();
  if (object == nullptr) return fail(Error(where + "the configuration is " + std::string(jsonKindName(doc)) + ", not an object"));

  // Every field is looked at, later keys win; a field of the wrong type
  // fails the whole load once all keys are seen.
  std::string typeError;
  for (const auto& entry : *object) {
    std::string_view key(entry.key().data(), entry.key().size());
    for (const FlagKey& flag : kFlags) {
      if (!jsonKeyEquals(key, flag.Key)) continue;
      if (const bool* b = entry.value().if_bool()) {
        config.*flag.Field = *b;
      } else if (!entry.value().is_null() && typeError.empty()) {
        typeError = where + "\"" + std::string(flag.Key) + "\" is " + std::string(jsonKindName(entry.value())) +
                    ", not a boolean";
      }
    }
    for (const FieldKey& field : kFields) {
      if (!jsonKeyEquals(key, field.Key)) continue;
      if (const json::string* s = entry.value().if_string()) {
        config.*field.Field = validUtf8(std::string_view(s->data(), s->size()));
      } else if (!entry.value().is_null() && typeError.empty()) {
        typeError = where + "\"" + std::string(field.Key) + "\" is " + std::string(jsonKindName(entry.value())) +
                    ", not a string";
      }
      break;
    }
  }
  if (!typeError.empty()) return fail(Error(typeError));
  return config;
}

std::string encodeConfig(const AgentConfig& config) {
  std::string out = "{";
  bool first = true;
  for (const FieldKey& field : kFields) {
    const std::string& value = config.*field.Field;
    if (value.empty() && !field.WrittenWhenEmpty) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJsonString(out, field.Key);
    out += ": ";
    appendJsonString(out, value);
  }
  for (const FlagKey& flag : kFlags) {
    if (!(config.*flag.Field)) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendJsonString(out, flag.Key);
    out += ": true";
  }
  out += first ? "}" : "\n}";
  return out;
}

}  // namespace

fs::path configFolder() {
  fs::path base = platform::environmentPath("APPDATA");
  if (base.empty()) {
#ifdef _WIN32
    base = platform::homeDirectory() / "AppData" / "Roaming";
#else
    fs::path xdg = platform::environmentPath("XDG_CONFIG_HOME");
    base = xdg.is_absolute() ? xdg : platform::homeDirectory() / ".config";
#endif
  }
  return (base / "tarnwick").lexically_normal();
}

fs::path configFilePath() { return configFolder() / "agent.json"; }

Result<AgentConfig> loadConfig() {
  fs::path path = configFilePath();
  // The file names the backend and holds the pairing secret: whoever could
  // change the folder or the file could send this agent to a backend of
  // their own, with a secret they know. The same checks as the legacy
  // secret file's; the read never waits on a FIFO. With no file there is
  // nothing to trust, and the folder is left to whoever writes into it.
  auto read = platform::readPrivateFile(path, kConfigFileLimit + 1);
  if (!read) return fail(read.error());
  if (!*read) return fail(Error::fromErrno(ENOENT, "open " + platform::pathToUTF8(path)));
  if (auto safe = platform::checkPrivateFolder(path.parent_path()); !safe) return fail(safe.error());
  const std::string& text = **read;
  if (text.size() > kConfigFileLimit) {
    return fail(Error("read " + platform::pathToUTF8(path) + ": larger than " + std::to_string(kConfigFileLimit) +
                      " bytes"));
  }
  auto config = decodeConfig(text, path);
  if (!config) return config;
  if (config->BackendURL.empty()) config->BackendURL = kDefaultBackendURL;
  config->BackendURL = normalizeBackendURL(config->BackendURL);
  return config;
}

Result<> saveConfig(const AgentConfig& config) {
  return writeFileAtomic(configFilePath(), encodeConfig(config), kTempPattern);
}

Result<> clearConfig() {
  auto removed = platform::removeFile(configFilePath());
  if (!removed && removed.error().is(std::errc::no_such_file_or_directory)) return {};
  return removed;
}

std::string effectiveBackendURL() {
  const auto fromEnv = platform::environmentVariable("TARNWICK_BACKEND_URL");
  if (fromEnv && !fromEnv->empty()) return normalizeBackendURL(*fromEnv);
  return normalizeBackendURL(kDefaultBackendURL);
}

std::string normalizeBackendURL(std::string_view url) {
  url = unicode::trimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void printConfigPath() {
  writeText(stdout, platform::pathToUTF8(configFilePath()) + "\n");
}

}  // namespace tarnwick
