#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/value.h"

namespace qv::mtproto::net {

/// One message of a session: its id, sequence number and body bytes (a view into `buffer`), and what the
/// received packet it came in may still cost to decode (shared by the messages of a container; null: a
/// fresh allowance for the body).
struct Envelope
{
    std::int64_t msg_id = 0;
    std::int32_t seqno = 0;
    tl::Buffer buffer;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::shared_ptr<tl::ReadBudget> budget;

    [[nodiscard]] std::string_view body() const { return std::string_view(*buffer).substr(offset, size); }
};

struct DecryptedMessage;

/// The message a decrypted packet holds, with the decoding allowance of that packet under `limits`.
[[nodiscard]] Envelope envelope_of(const DecryptedMessage& message, const tl::ReadLimits& limits = {});

/// The constructor id a body starts with (0 when it is shorter than 4 bytes).
[[nodiscard]] std::uint32_t constructor_of(std::string_view body);
/// Whether a body starts with the schema's combinator `name`.
[[nodiscard]] bool starts_with(std::string_view body, std::string_view name);

/// The body as one boxed object, gzip_packed unpacked (service messages, updates, calls); in `schema` when
/// given (another API layer), else the client's own.
[[nodiscard]] Result<tl::Object> read_object(const Envelope& envelope);
[[nodiscard]] Result<tl::Object>
read_object(const Envelope& envelope, const tl::Schema& schema, const tl::ReadLimits& limits = {});

/// The messages of a msg_container body: each checked to lie inside it; at most 1020 of them (more is an
/// error, as is a container inside a container).
[[nodiscard]] Result<std::vector<Envelope>> unpack_container(const Envelope& container);

/// An outgoing message before it is put into a container or encrypted.
struct OutMessage
{
    std::int64_t msg_id = 0;
    std::int32_t seqno = 0;
    std::string body;
    std::size_t skip = 0; // bytes of `body` in front of the message body (room to seal it in place)

    [[nodiscard]] std::string_view bytes() const { return std::string_view(body).substr(skip); }
};

/// The msg_container body holding `messages`.
[[nodiscard]] std::string pack_container(const std::vector<OutMessage>& messages);

/// rpc_result's req_msg_id and the bytes of its result (a view into the envelope's buffer).
struct RpcResultFrame
{
    std::int64_t req_msg_id = 0;
    Envelope result;
};

[[nodiscard]] Result<RpcResultFrame> unpack_rpc_result(const Envelope& envelope);
/// The rpc_result body for a serialized result.
[[nodiscard]] std::string pack_rpc_result(std::int64_t req_msg_id, std::string_view result);

/// Most messages one container may carry.
inline constexpr std::size_t kMaxContainerMessages = 1020;

} // namespace qv::mtproto::net
