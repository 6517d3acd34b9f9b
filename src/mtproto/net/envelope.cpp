/*
 * Reads and writes the framing around message bodies: containers, rpc_result and single boxed
 * objects. An Envelope is a window of offset and size on a shared buffer, so unpacking only
 * narrows the window, copies no body bytes and passes the same read budget on to the inner
 * messages. The pack functions write the same little-endian layouts: a container is a 4-byte id, a
 * 4-byte count and, for each message, a 16-byte header and its body.
 */
#include "mtproto/net/envelope.h"

#include <cstring>

#include "mtproto/net/message_crypto.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace qv::mtproto::net {

namespace {

// The name must exist in the client's own schema; a misspelt one fails the assertion.
std::uint32_t id_of(std::string_view name)
{
    const tl::Combinator* c = tl::layer().find(name);
    QV_ASSERT(c != nullptr);
    return c->id;
}

Error frame_error(std::string text)
{
    return Error(ErrorCode::invalid_argument, "message framing: " + std::move(text));
}

} // namespace

Envelope envelope_of(const DecryptedMessage& message, const tl::ReadLimits& limits)
{
    return Envelope{message.header.msg_id,
                    message.header.seqno,
                    message.plaintext,
                    message.body_offset,
                    message.body_size,
                    tl::ReadBudget::for_message(message.body_size, limits)};
}

std::uint32_t constructor_of(std::string_view body)
{
    return body.size() < 4 ? 0 : get_le<std::uint32_t>(body, 0);
}

bool starts_with(std::string_view body, std::string_view name)
{
    return constructor_of(body) == id_of(name);
}

Result<tl::Object> read_object(const Envelope& envelope)
{
    return read_object(envelope, tl::layer());
}

Result<tl::Object>
read_object(const Envelope& envelope, const tl::Schema& schema, const tl::ReadLimits& limits)
{
    // The type is looked up once for the client's own schema and on each call for another. The
    // schemas are told apart by address.
    static const tl::TypeRef* own_object = tl::layer().type("Object").value();
    const tl::TypeRef* object_type = &schema == &tl::layer() ? own_object : schema.type("Object").value();
    tl::Reader reader(schema, envelope.buffer, envelope.offset, envelope.size, limits, envelope.budget);
    QV_TRY(tl::Value value, reader.read(*object_type));
    if (!value.is_object())
        return frame_error("the body is no object");
    return std::move(value.as_object());
}

Result<std::vector<Envelope>> unpack_container(const Envelope& container)
{
    const std::string_view body = container.body();
    static const std::uint32_t kContainer = id_of("msg_container");
    if (constructor_of(body) != kContainer || body.size() < 8)
        return frame_error("not a msg_container");
    // The size check above makes this read and the subtraction below valid. A body of 40 bytes has
    // room for (40 - 8) / 16 = 2 messages at most.
    const auto count = get_le<std::int32_t>(body, 4);
    // Each message takes at least 16 bytes of header: the count cannot claim more than the body holds.
    if (count < 0 || static_cast<std::size_t>(count) > kMaxContainerMessages ||
        static_cast<std::size_t>(count) > (body.size() - 8) / 16)
        return frame_error("a container of " + std::to_string(count) + " messages");
    std::vector<Envelope> out;
    out.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 8;
    for (std::int32_t i = 0; i < count; ++i) {
        // pos never passes the end of the body, so the unsigned subtraction cannot wrap.
        if (body.size() - pos < 16)
            return frame_error("a container message header past its end");
        Envelope e;
        e.msg_id = get_le<std::int64_t>(body, pos);
        e.seqno = get_le<std::int32_t>(body, pos + 8);
        const auto bytes = get_le<std::int32_t>(body, pos + 12);
        pos += 16;
        // The sign is tested first, because a negative length cast to size_t would turn into a
        // huge one. Lengths are whole 4-byte words.
        if (bytes < 0 || bytes % 4 != 0 || static_cast<std::size_t>(bytes) > body.size() - pos)
            return frame_error("a container message body past its end");
        e.buffer = container.buffer;
        e.budget = container.budget;
        // pos counts from the start of the container's body, the offset from the start of the
        // buffer: a body at 32 and pos 24 give 56.
        e.offset = container.offset + pos;
        e.size = static_cast<std::size_t>(bytes);
        // body() reads through buffer, offset and size, so all three must be set by now.
        if (constructor_of(e.body()) == kContainer)
            return frame_error("a container inside a container");
        out.push_back(std::move(e));
        pos += static_cast<std::size_t>(bytes);
    }
    if (pos != body.size())
        return frame_error("bytes after the last container message");
    return out;
}

// Neither the number of messages nor the length of a body is checked here; the caller keeps to
// kMaxContainerMessages and to multiples of 4, or unpack_container refuses the result.
std::string pack_container(const std::vector<OutMessage>& messages)
{
    std::size_t size = 8;
    for (const OutMessage& m : messages)
        size += 16 + m.bytes().size();
    std::string out;
    out.reserve(size);
    put_le(out, id_of("msg_container"));
    put_le(out, static_cast<std::int32_t>(messages.size()));
    for (const OutMessage& m : messages) {
        put_le(out, m.msg_id);
        put_le(out, m.seqno);
        put_le(out, static_cast<std::int32_t>(m.bytes().size()));
        out += m.bytes();
    }
    return out;
}

Result<RpcResultFrame> unpack_rpc_result(const Envelope& envelope)
{
    const std::string_view body = envelope.body();
    // 4 bytes of id, 8 of req_msg_id and at least 4 for the constructor of the result, so taking
    // 12 off the size below cannot wrap.
    if (!starts_with(body, "rpc_result") || body.size() < 16)
        return frame_error("not an rpc_result");
    RpcResultFrame out;
    out.req_msg_id = get_le<std::int64_t>(body, 4);
    // The copy keeps the msg_id, seqno and budget of the outer message; only the window moves.
    out.result = envelope;
    out.result.offset += 12;
    out.result.size -= 12;
    return out;
}

std::string pack_rpc_result(std::int64_t req_msg_id, std::string_view result)
{
    std::string out;
    out.reserve(12 + result.size());
    put_le(out, id_of("rpc_result"));
    put_le(out, req_msg_id);
    out += result;
    return out;
}

} // namespace qv::mtproto::net
