// Fuzzes the reading of text messages: the envelope decoders and every
// payload decoder, and checks that whatever a payload decoder accepted is
// written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "protocol/protocol.hpp"

namespace {

using namespace tarnwick;

template <class P>
void checkPayload(std::string_view payload) {
  const P p = decodePayload<P>(payload);
  const auto m = decodeClientMessage(encodeClientMessage("t", p));
  if (!m || m->Type != "t" || !(decodePayload<P>(m->Payload) == p)) std::abort();
}

// A payload read through an envelope decodes as the same text read alone.
template <class P>
void checkThroughEnvelope(std::string_view payload, const ClientMessage& wrapped) {
  if (!(decodePayload<P>(wrapped.Payload) == decodePayload<P>(payload))) std::abort();
}

void checkAllThroughEnvelope(std::string_view payload, const ClientMessage& m) {
  checkThroughEnvelope<AuthPayload>(payload, m);
  checkThroughEnvelope<ServerInfoPayload>(payload, m);
  checkThroughEnvelope<OpenSessionPayload>(payload, m);
  checkThroughEnvelope<AttachPayload>(payload, m);
  checkThroughEnvelope<ResizePayload>(payload, m);
  checkThroughEnvelope<ExitPayload>(payload, m);
  checkThroughEnvelope<TmuxSessionsPayload>(payload, m);
  checkThroughEnvelope<TmuxCreatePayload>(payload, m);
  checkThroughEnvelope<TmuxRenamePayload>(payload, m);
}

void checkAllPayloads(std::string_view payload) {
  checkPayload<AuthPayload>(payload);
  checkPayload<AuthOkPayload>(payload);
  checkPayload<AuthFailPayload>(payload);
  checkPayload<ServerInfoPayload>(payload);
  checkPayload<ServerErrorPayload>(payload);
  checkPayload<OpenSessionPayload>(payload);
  checkPayload<SessionOpenedPayload>(payload);
  checkPayload<AttachPayload>(payload);
  checkPayload<ResizePayload>(payload);
  checkPayload<ExitPayload>(payload);
  checkPayload<TmuxSessionsPayload>(payload);
  checkPayload<TmuxSessionPayload>(payload);
  checkPayload<TmuxAttachPayload>(payload);
  checkPayload<TmuxCreatePayload>(payload);
  checkPayload<TmuxKillPayload>(payload);
  checkPayload<TmuxRenamePayload>(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto client = decodeClientMessage(text);
  const auto server = decodeServerMessage(text);
  if (client.has_value() != server.has_value()) std::abort();
  if (client) {
    // The type survives being written and read again.
    const auto again = decodeClientMessage(encodeClientMessage(client->Type));
    if (!again || again->Type != client->Type || !again->Payload.empty()) std::abort();
    checkAllPayloads(client->Payload);
  }
  // The payload decoders also see the raw text itself.
  checkAllPayloads(text);
  // And the text as the payload of an envelope, when it is JSON on its own.
  std::error_code ec;
  (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (!ec) {
    const auto wrapped = decodeClientMessage(R"({"type":"t","payload":)" + std::string(text) + "}");
    if (wrapped) checkAllThroughEnvelope(text, *wrapped);
  }
  return 0;
}
