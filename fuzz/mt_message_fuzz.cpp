// What lies past msg_key: a plaintext whose header fields, length and padding are the fuzzer's, sealed with
// a valid msg_key so that it reaches the checks after the key, then its body framed and read as the server
// and the client read it (containers, answers, gzip_packed, within one message's allowance).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mtproto/net/crypto.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

using namespace qv::mtproto;

const net::AuthKey& fuzz_key()
{
    static const net::AuthKey key = net::AuthKey::from_bytes(net::Secret(std::string(256, '\x3c'))).value();
    return key;
}

/// auth_key_id || msg_key || AES-IGE(plaintext), the plaintext padded with zeros to whole blocks.
std::string sealed(net::Sender sender, std::string plaintext)
{
    plaintext.append((16 - plaintext.size() % 16) % 16, '\0');
    const std::string msg_key = net::message_key(fuzz_key(), plaintext, sender);
    const net::MessageKeys keys = net::derive_message_keys(fuzz_key(), msg_key, sender);
    std::string out;
    net::put_le(out, fuzz_key().id());
    out += msg_key;
    out += net::aes_ige_encrypt(keys.key.view(), keys.iv.view(), plaintext);
    return out;
}

void read_body(const net::Envelope& env)
{
    if (auto inner = net::unpack_container(env); inner.ok()) {
        for (const net::Envelope& e : inner.value())
            (void)net::read_object(e);
        return;
    }
    if (auto result = net::unpack_rpc_result(env); result.ok()) {
        static const tl::TypeRef* answers[] = {tl::layer().type("RpcError").value(),
                                                tl::layer().type("messages.Messages").value(),
                                                tl::layer().type("Vector<User>").value()};
        for (const tl::TypeRef* type : answers) {
            tl::Reader reader(tl::layer(),
                              result->result.buffer,
                              result->result.offset,
                              result->result.size,
                              {},
                              result->result.budget);
            (void)reader.read(*type);
        }
        return;
    }
    (void)net::read_object(env);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the direction; the rest is the plaintext from the salt on.
    const net::Sender sender = data[0] % 2 ? net::Sender::server : net::Sender::client;
    const std::string plaintext(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string packet = sealed(sender, plaintext);
    for (const bool trailing : {false, true}) {
        auto message = net::decrypt_message(fuzz_key(), sender, packet, trailing);
        if (!message.ok())
            continue;
        read_body(net::envelope_of(*message));
    }
    return 0;
}
