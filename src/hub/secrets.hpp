// The secrets the hub hands out and checks: bearer tokens (kept only as
// hashes), account passwords (Argon2id), the short codes a person types
// during a device login, and machine identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnwick::hub {

// A new bearer token: 256 random bits as unpadded base64url (43 characters).
std::string newToken();

// What the store keeps of a token: its SHA-256 in lower-case hex.
std::string tokenHash(std::string_view token);

// Compares two token hashes in time that does not depend on where they differ.
bool sameHash(std::string_view a, std::string_view b);

// An Argon2id hash of the password in libsodium's self-describing text form
// (algorithm, limits and salt included), as crypto_pwhash_str writes it.
// Slow and memory-hungry on purpose: run it off the io thread.
Result<std::string> hashPassword(std::string_view password);

// Whether password matches a hash made by hashPassword. False for a wrong
// password and for a stored text that is not such a hash.
bool verifyPassword(std::string_view stored, std::string_view password);

// The letters of user codes: 20 consonants, no vowels (no words by chance)
// and none of the letters easily mistaken for a digit.
inline constexpr std::string_view kUserCodeAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
inline constexpr std::size_t kUserCodeLength = 8;

// A new user code: 8 letters of kUserCodeAlphabet, each drawn uniformly
// (20^8, about 34.6 bits).
std::string newUserCode();

// "ABCDEFGH" as it is shown to a person: "ABCD-EFGH".
std::string formatUserCode(std::string_view code);

// The code a person typed, in the form newUserCode gives: letters
// upper-cased, dashes and spaces dropped. Nothing unless what remains is
// exactly 8 letters of the alphabet.
std::optional<std::string> normalizeUserCode(std::string_view typed);

// A new machine identifier: a random (version 4) UUID, lower-case,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newMachineID();

}  // namespace tarnwick::hub
