// The routes of an invitation's page: whether the link is still good, and
// making the account it allows with the name and password the person
// chooses. The token is the credential; it comes in the body, never in a
// URL that a proxy would log.
#include "hub/http/hub.hpp"

#include "hub/accounts.hpp"
#include "hub/http/route_support.hpp"
#include "hub/secrets.hpp"
#include "hub/store/timestamps.hpp"
#include "support/format.hpp"
#include "support/runtime.hpp"

namespace tarnwick::hub {

namespace asio = boost::asio;
using namespace routes;

namespace {

// Tokens are 32 random bytes in base64url; anything much longer is not one.
constexpr std::size_t kTokenLimit = 128;

Reply invitationRefused(InvitationUse::Outcome outcome) {
  using Outcome = InvitationUse::Outcome;
  switch (outcome) {
    case Outcome::Used: return Reply::error(410, "This invitation has been used already. Ask for a new one.");
    case Outcome::Expired: return Reply::error(410, "This invitation has expired. Ask for a new one.");
    case Outcome::NameTaken: return Reply::error(409, "That user name is taken. Choose another.");
    default: return Reply::error(404, "This invitation link is not valid. Check that it was copied whole.");
  }
}

}  // namespace

asio::awaitable<Hub::InvitationCheck> Hub::openInvitation(const std::string& token) {
  using Outcome = InvitationUse::Outcome;
  InvitationCheck check;
  if (token.empty() || token.size() > kTokenLimit) {
    check.Refusal = invitationRefused(Outcome::Unknown);
    co_return check;
  }
  check.Hash = tokenHash(token);
  auto findJob = [s = store_, h = check.Hash] { return s->invitation(h); };
  auto found = co_await runBlocking(std::move(findJob));
  if (!found) {
    check.Refusal = storeFailed(found.error());
  } else if (!*found) {
    check.Refusal = invitationRefused(Outcome::Unknown);
  } else if ((*found)->UsedAt != 0) {
    check.Refusal = invitationRefused(Outcome::Used);
  } else if ((*found)->ExpiresAt <= unixNow()) {
    check.Refusal = invitationRefused(Outcome::Expired);
  }
  co_return check;
}

asio::awaitable<Reply> Hub::checkInvitation(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  auto check = co_await openInvitation(textField(*body, "token"));
  if (check.Refusal) co_return *check.Refusal;
  co_return Reply::json(200, R"({"status":"open"})");
}

asio::awaitable<Reply> Hub::acceptInvitation(const Request& request) {
  auto body = objectBody(request);
  if (!body) co_return Reply::error(400, "body must be a JSON object");
  const std::string name = textField(*body, "username");
  const std::string password = textField(*body, "password");
  if (auto problem = userNameProblem(name)) co_return Reply::error(400, *problem);
  if (auto problem = passwordProblem(password)) co_return Reply::error(400, *problem);
  // Checked before the password is hashed: a dead link costs no hashing.
  auto check = co_await openInvitation(textField(*body, "token"));
  if (check.Refusal) co_return *check.Refusal;
  auto hashJob = [password] { return hashPassword(password); };
  auto hashed = co_await runBlocking(std::move(hashJob));
  if (!hashed) co_return storeFailed(hashed.error());
  auto useJob = [s = store_, h = check.Hash, name, hash = *hashed] { return s->useInvitation(h, unixNow(), name, hash); };
  auto used = co_await runBlocking(std::move(useJob));
  if (!used) co_return storeFailed(used.error());
  if (used->What != InvitationUse::Outcome::Created) co_return invitationRefused(used->What);
  logger::print("[hub] account " + quote(name) + " made by invitation");
  std::string out = "{";
  appendField(out, "username", name, true);
  out += "}";
  co_return Reply::json(201, std::move(out));
}

}  // namespace tarnwick::hub
