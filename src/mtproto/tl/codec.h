#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/value.h"

namespace qv::mtproto::tl {

/// Bounds that keep hostile input from costing more than a real answer could.
struct ReadLimits
{
    /// gzip_packed data unpacks to at most this much in one parse, all levels together.
    std::size_t max_unpacked = 16 * 1024 * 1024;
    /// Objects and vectors nest at most this deep.
    int max_depth = 128;
    /// `bytes` and `string` values at least this long are views into the buffer instead of copies.
    std::size_t view_from = 256;
    /// Elements one vector may hold: far above anything Telegram sends, far below what 16 MiB of
    /// unpacked 4-byte objects could claim.
    std::size_t max_vector = 100000;
    /// The memory the decoded values of one received message may take: the larger of the floor and
    /// `decoded_per_byte` times the message's bytes as received (before unpacking, so gzip buys no more).
    /// A decoded object costs far more than its wire bytes (every field slot of its constructor, flags
    /// absent or not), so the allowance is counted against those, not the bytes read.
    std::size_t decoded_floor = 64 * 1024 * 1024;
    std::size_t decoded_per_byte = 128;
    /// Elements all the vectors of one message may hold together, however they nest.
    std::size_t max_elements = SIZE_MAX;
};

/// The bounds a server holds a client's messages to: a client sends calls, not answers, so what one message
/// may cost is a small multiple of its bytes and no vector nesting buys more elements than one vector may
/// hold.
[[nodiscard]] ReadLimits client_message_limits();

/// What the parses of one received message may still unpack and decode, shared by its parts (the messages
/// of a container, an rpc_result and its gzip_packed answer): the bounds hold per message, not per part.
/// Thread: one parse at a time.
struct ReadBudget
{
    std::size_t unpacked = 0;
    std::size_t decoded = 0;
    std::size_t decoded_limit = 0; // for messages
    std::size_t elements = SIZE_MAX;

    /// The allowance of a message of `bytes` received bytes.
    [[nodiscard]] static std::shared_ptr<ReadBudget> for_message(std::size_t bytes, const ReadLimits& limits = {});
};

/// Reads TL values from a shared buffer. Every length read from the wire is checked against the bytes left
/// and the budget before anything is allocated; large `bytes` are views that keep the buffer alive.
/// `gzip_packed` is unpacked wherever a boxed value is expected. A value over a bound is an error naming it.
class Reader
{
public:
    Reader(const Schema& schema, Buffer buffer, ReadLimits limits = {});
    /// Reads the `size` bytes from `offset` of the buffer only, within `budget` (a fresh allowance for those
    /// bytes when null).
    Reader(const Schema& schema,
           Buffer buffer,
           std::size_t offset,
           std::size_t size,
           ReadLimits limits = {},
           std::shared_ptr<ReadBudget> budget = nullptr);
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) = delete;

    /// One value of `type`: an unknown constructor id is an error naming the id and the type expected.
    Result<Value> read(const TypeRef& type);

    Result<std::int32_t> read_int();
    Result<std::int64_t> read_long();
    Result<Bytes> read_bytes();
    /// `size` raw bytes, as a view.
    Result<Bytes> read_raw(std::size_t size);

    [[nodiscard]] std::size_t position() const;
    [[nodiscard]] std::size_t remaining() const;
    [[nodiscard]] const Buffer& buffer() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Parses a whole buffer as one value of `type`; bytes left over are an error.
Result<Value> parse(const Schema& schema, const TypeRef& type, Buffer buffer, ReadLimits limits = {});
/// Same, for a type written as in the schema (`messages.Messages`, `Vector<long>`, `Object`).
Result<Value> parse(const Schema& schema, std::string_view type, Buffer buffer, ReadLimits limits = {});

/// Appends the wire form of `value` as a `type`. Flags are computed from the optional fields present; a
/// missing plain field or a value of another kind is an error naming the field.
Result<void> write(std::string& out, const Value& value, const TypeRef& type);
/// Appends an object boxed (its id, then its fields): a call, or a constructor where its type is expected.
Result<void> write(std::string& out, const Object& object);
/// The boxed wire form of an object.
Result<std::string> serialize(const Object& object);

/// `data` as a gzip stream, the form `gzip_packed` carries; `level` is zlib's (-1: its default, 9: smallest).
Result<std::string> gzip(std::string_view data, int level = -1);

/// The most a `bytes` or `string` can hold on the wire (a 3-byte length).
inline constexpr std::size_t kMaxBytesLength = 0xffffff;

} // namespace qv::mtproto::tl
