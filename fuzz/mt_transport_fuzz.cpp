// The server's view of a hostile connection: whatever bytes arrive are told apart, unframed, and every
// payload goes through the receive checks of an encrypted or unencrypted message, without a crash, a leak
// or an allocation beyond the packet limit. The framing of containers and answers is fed the raw bytes too,
// since random bytes never pass msg_key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mtproto/net/crypto.h"
#include "mtproto/net/envelope.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/transport.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

using namespace qv::mtproto;

const net::AuthKey& fuzz_key()
{
    static const net::AuthKey key = net::AuthKey::from_bytes(net::Secret(std::string(256, '\x5a'))).value();
    return key;
}

void check_payload(const std::string& payload, bool trailing)
{
    (void)net::packet_key_id(payload);
    (void)net::transport_error_code(payload);
    (void)net::parse_plain_message(payload, trailing);
    for (const net::Sender sender : {net::Sender::client, net::Sender::server}) {
        auto message = net::decrypt_message(fuzz_key(), sender, payload, trailing);
        if (!message.ok())
            continue;
        const net::Envelope env = net::envelope_of(*message);
        (void)net::unpack_container(env);
        (void)net::unpack_rpc_result(env);
    }
}

void frame_pieces(const std::string& body)
{
    const auto buffer = std::make_shared<const std::string>(body);
    const net::Envelope env{0, 0, buffer, 0, body.size(), nullptr};
    if (auto inner = net::unpack_container(env); inner.ok()) {
        for (const net::Envelope& e : inner.value())
            (void)net::read_object(e);
    }
    if (auto result = net::unpack_rpc_result(env); result.ok()) {
        qv::mtproto::tl::Reader reader(
            tl::layer(), result->result.buffer, result->result.offset, result->result.size);
        (void)reader.read(*tl::layer().type("RpcError").value());
    }
}

} // namespace

/// The server end of a stream: detected, then fed in reads of `step` bytes, every payload checked.
void serve(const std::string& stream, std::size_t step)
{
    net::TransportDetector detector;
    std::optional<net::Transport> server;
    std::size_t pos = 0;
    while (pos < stream.size() && !server) {
        auto found = detector.feed(std::string_view(stream).substr(pos, step));
        pos += step;
        if (!found.ok())
            return;
        if (found.value())
            server = std::move(*found.value());
    }
    if (!server)
        return;
    for (;;) {
        auto next = server->next();
        if (!next.ok())
            return;
        if (next.value()) {
            check_payload(*next.value(), server->trailing_padding());
            continue;
        }
        if (pos >= stream.size())
            return;
        server->feed(std::string_view(stream).substr(pos, step));
        pos += step;
    }
}

/// The same bytes behind a valid obfuscation header: the hostile part is what the key stream decrypts to.
std::string obfuscated(net::Framing framing, const std::string& plain)
{
    net::Transport client = net::Transport::client(framing, true, 2).value();
    const std::string header = client.take_preamble();
    net::AesCtr send(std::string_view(header).substr(8, 32), std::string_view(header).substr(40, 16));
    std::string skip(64, '\0');
    send.apply(skip.data(), skip.size());
    std::string body = plain;
    send.apply(body.data(), body.size());
    return header + body;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte picks how the stream is cut into reads, so short and split reads are both tried.
    const std::size_t step = 1 + static_cast<unsigned char>(input[0]) % 97;
    const std::string stream = input.substr(1);

    serve(stream, step);
    serve(obfuscated(step % 2 ? net::Framing::padded_intermediate : net::Framing::abridged, stream), step);
    // A client end reads the same bytes as a server's answers, in each plain framing.
    for (const net::Framing framing : {net::Framing::abridged,
                                       net::Framing::intermediate,
                                       net::Framing::padded_intermediate,
                                       net::Framing::full}) {
        net::Transport client = net::Transport::client(framing, false, 2).value();
        client.feed(stream);
        for (int i = 0; i < 64; ++i) {
            auto next = client.next();
            if (!next.ok() || !next.value())
                break;
            check_payload(*next.value(), client.trailing_padding());
        }
    }
    check_payload(stream, true);
    frame_pieces(stream);
    return 0;
}
