// The server's packet entry, as a connection's bytes reach it once framed: with the first byte even, plain
// packets (the key exchange a connection without a key speaks, through the server's own state machine, in
// order, until one fails as the connection would close); odd, a client's message sealed under a known key
// and read as the server reads it (the client limits, containers and every message inside, nested values).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/key_exchange.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/rsa.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

using namespace qv::mtproto;

const net::AuthKey& fuzz_key()
{
    static const net::AuthKey key = net::AuthKey::from_bytes(net::Secret(std::string(256, '\x5a'))).value();
    return key;
}

const net::RsaPrivateKey& server_rsa()
{
    static const net::RsaPrivateKey key = net::RsaPrivateKey::generate(2048).value();
    return key;
}

const tl::ReadLimits& limits()
{
    static const tl::ReadLimits kLimits = tl::client_message_limits();
    return kLimits;
}

/// Packets of the key exchange: each a 2-byte length and that many bytes.
void plain_packets(std::string_view rest)
{
    std::optional<net::ServerKeyExchange> exchange;
    for (int n = 0; n < 4 && rest.size() >= 2; ++n) {
        const std::size_t length = static_cast<std::uint8_t>(rest[0]) | static_cast<std::uint8_t>(rest[1]) << 8;
        rest.remove_prefix(2);
        const std::string_view packet = rest.substr(0, length);
        rest.remove_prefix(packet.size());
        auto plain = net::parse_plain_message(packet);
        if (!plain.ok())
            continue;
        auto request = tl::parse(tl::layer(), "Object", std::make_shared<const std::string>(plain->body));
        if (!request.ok() || !request->is_object())
            return;
        if (!exchange)
            exchange.emplace(server_rsa(), [](std::int64_t) { return false; }, qv::system_clock());
        if (!exchange->on_request(request->as_object()).ok() || exchange->done())
            return;
    }
}

/// auth_key_id || msg_key || AES-IGE(plaintext) from the client, the plaintext padded with zeros.
std::string sealed(std::string plaintext)
{
    plaintext.append((16 - plaintext.size() % 16) % 16, '\0');
    const std::string msg_key = net::message_key(fuzz_key(), plaintext, net::Sender::client);
    const net::MessageKeys keys = net::derive_message_keys(fuzz_key(), msg_key, net::Sender::client);
    std::string out;
    net::put_le(out, fuzz_key().id());
    out += msg_key;
    out += net::aes_ige_encrypt(keys.key.view(), keys.iv.view(), plaintext);
    return out;
}

void client_message(std::string_view plaintext)
{
    const std::string packet = sealed(std::string(plaintext));
    auto message = net::decrypt_message(fuzz_key(), net::Sender::client, packet, false);
    if (!message.ok())
        return;
    const net::Envelope env = net::envelope_of(*message, limits());
    if (auto inner = net::unpack_container(env); inner.ok()) {
        for (const net::Envelope& e : inner.value())
            (void)net::read_object(e, tl::layer(), limits());
        return;
    }
    (void)net::read_object(env, tl::layer(), limits());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        plain_packets(rest);
    else
        client_message(rest);
    return 0;
}
