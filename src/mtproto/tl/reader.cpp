/*
 * Turns a shared byte buffer into a tree of TL values by recursive descent. State holds the
 * cursor, and its value() picks a decoder from the expected type: list() for vectors, fields() for
 * constructors and unpacked() for gzip_packed data, each of which comes back to value() one level
 * deeper. Nested streams and the parts of a message draw on one ReadBudget through a shared
 * pointer. A failed read does not rewind the cursor to where it began.
 */
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "mtproto/tl/codec.h"

namespace qv::mtproto::tl {

namespace {

using Kind = TypeRef::Kind;

Error wire_error(std::string message)
{
    return Error(ErrorCode::invalid_argument, "TL: " + std::move(message));
}

/// The unpacked size a gzip stream names in its trailer (modulo 2^32), or 0 for zlib data.
std::size_t stated_size(std::string_view packed)
{
    // A gzip stream has a 10-byte header and an 8-byte trailer, so shorter data cannot hold both;
    // 1f 8b is the gzip magic.
    if (packed.size() < 18 || static_cast<unsigned char>(packed[0]) != 0x1f ||
        static_cast<unsigned char>(packed[1]) != 0x8b)
        return 0;
    std::uint32_t size = 0;
    // The result only decides how much the caller reserves. A false size does not change how much
    // output is accepted, because the inflate loop counts the real bytes.
    std::memcpy(&size, packed.data() + packed.size() - 4, 4);
    return size;
}

/// Unpacks gzip (or zlib) data into at most `budget` bytes; more is an error, so a small packet cannot
/// expand without bound.
Result<std::string> inflate_bounded(std::string_view packed, std::size_t& budget, std::size_t limit)
{
    // `budget` is the caller's running count: it shrinks with each accepted chunk and is not
    // restored if the stream fails later. `limit` serves the error text alone.
    z_stream z{};
    // 32 + MAX_WBITS: gzip or zlib header, told apart by zlib.
    if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK)
        return wire_error("gzip_packed: cannot start inflating");
    std::string out;
    // The size the trailer states, when it is within the budget, is reserved at once: growing by doubling
    // would hold half as much again while it copies.
    if (const std::size_t stated = stated_size(packed); stated > 0 && stated <= budget)
        out.reserve(stated);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    char chunk[16384];
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        // inflate returns Z_BUF_ERROR when it can make no progress, as on empty input, so that
        // case leaves the loop here too.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return wire_error("gzip_packed data is not valid gzip");
        }
        const std::size_t produced = sizeof chunk - z.avail_out;
        // Checked before the append, so `out` never grows past the budget and the subtraction
        // cannot wrap. With 20000 left, a full chunk of 16384 leaves 3616 and a second full one is
        // refused.
        if (produced > budget) {
            inflateEnd(&z);
            return wire_error(fmt::format("gzip_packed unpacks to more than {} bytes", limit));
        }
        budget -= produced;
        out.append(chunk, produced);
        if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
            inflateEnd(&z);
            return wire_error("gzip_packed data is truncated");
        }
    }
    inflateEnd(&z);
    return out;
}

// What a decoded value holds in memory beyond its slot: an object its fields, a list its elements.
constexpr std::size_t kObjectCost = sizeof(Object) + 16; // the allocation and its malloc header
constexpr std::size_t kSlotCost = sizeof(Value);
// Strings this short live inside their slot.
constexpr std::size_t kInlineString = 15;

} // namespace

// The cursor behind a Reader. pos <= end <= buffer->size() must hold throughout, or left() would
// wrap; take() and bytes() therefore check before they move pos. The schema is held by reference
// and has to outlive the Reader.
struct Reader::State
{
    const Schema& schema;
    Buffer buffer;
    std::size_t pos;
    std::size_t end;
    ReadLimits limits;
    std::shared_ptr<ReadBudget> budget; // shared with the readers of unpacked data and the message's parts

    /// Counts `bytes` of decoded values against the message's allowance, before they are allocated.
    Result<void> charge(std::size_t bytes)
    {
        // A refused charge takes nothing off. Accepted charges are not given back when a value is
        // dropped, so the allowance covers all decoding done for the message, not the memory live
        // at one moment.
        if (bytes > budget->decoded)
            return wire_error(fmt::format("the values of one message would take more than {} bytes",
                                          budget->decoded_limit));
        budget->decoded -= bytes;
        return ok_result();
    }

    [[nodiscard]] std::size_t left() const { return end - pos; }

    Result<std::string_view> take(std::size_t n, const char* what)
    {
        // Comparing with left() instead of adding n to pos keeps a huge n from overflowing. On
        // failure pos stays put; on success the view points into the buffer and is valid as long
        // as that lives.
        if (n > left())
            return wire_error(fmt::format("{} needs {} bytes at offset {}, {} left", what, n, pos, left()));
        const std::string_view out(buffer->data() + pos, n);
        pos += n;
        return out;
    }

    template <class T> Result<T> fixed(const char* what)
    {
        QV_TRY(const std::string_view raw, take(sizeof(T), what));
        T v;
        // Copied rather than cast, since the address need not be aligned for T.
        std::memcpy(&v, raw.data(), sizeof(T));
        return v;
    }

    Result<Bytes> bytes()
    {
        // Lengths below 254 fit in the first byte. The marker 254 announces a 3-byte little-endian
        // length instead, which makes the header four bytes.
        QV_TRY(const std::string_view head, take(1, "bytes length"));
        std::size_t length = static_cast<unsigned char>(head[0]);
        std::size_t header = 1;
        if (length == 254) {
            QV_TRY(const std::string_view more, take(3, "bytes length"));
            length = static_cast<unsigned char>(more[0]) | (static_cast<unsigned char>(more[1]) << 8) |
                     (static_cast<std::size_t>(static_cast<unsigned char>(more[2])) << 16);
            header = 4;
        } else if (length == 255) {
            return wire_error(fmt::format("bad bytes length marker 0xff at offset {}", pos - 1));
        }
        // Header, data and padding together fill a multiple of four. Length 5 has header 1, so 6
        // bytes take 2 of padding; length 3 makes exactly 4, and the outer modulo turns the
        // padding of 4 into 0.
        const std::size_t padding = (4 - (header + length) % 4) % 4;
        if (length + padding > left())
            return wire_error(fmt::format("bytes of {} cannot fit in the {} bytes left", length, left()));
        const std::string_view data(buffer->data() + pos, length);
        pos += length + padding;
        // A view copies nothing, so it is not charged to the budget.
        if (length >= limits.view_from)
            return Bytes::view(buffer, data);
        // The extra byte is the terminator: 15 bytes cost nothing beyond the slot, 16 are charged
        // as 17.
        if (length > kInlineString)
            QV_TRY_VOID(charge(length + 1));
        return Bytes(std::string(data));
    }

    Result<Value> value(const TypeRef& type, int depth);
    Result<Value> fields(const Combinator& c, int depth);
    Result<Value> list(const TypeRef& element, int depth);
    Result<Value> unpacked(const TypeRef& type, int depth);
};

Result<Value> Reader::State::list(const TypeRef& element, int depth)
{
    // Starts at the count; for a boxed vector value() has already consumed the id. The count comes
    // from the wire, so all the checks below must pass before reserve() acts on it.
    QV_TRY(const std::int32_t count, fixed<std::int32_t>("vector count"));
    if (count < 0)
        return wire_error(fmt::format("negative vector count {}", count));
    // The floor of 1 keeps the division defined and ties the count to the bytes left. With 40
    // bytes left and a min_size of 4, at most 10 elements pass. Dividing avoids the overflow that
    // count * each could have.
    const std::size_t each = std::max<std::size_t>(element.min_size, 1);
    if (static_cast<std::size_t>(count) > left() / each)
        return wire_error(
            fmt::format("vector of {} {} cannot fit in the {} bytes left", count, element.text, left()));
    if (static_cast<std::size_t>(count) > limits.max_vector)
        return wire_error(fmt::format("a vector of {} {}: more than {} elements", count, element.text,
                                      limits.max_vector));
    if (static_cast<std::size_t>(count) > budget->elements)
        return wire_error(
            fmt::format("the vectors of one message would hold more than {} elements", limits.max_elements));
    budget->elements -= static_cast<std::size_t>(count);
    // Pays for the slots alone; elements charge for their own contents as they are read.
    QV_TRY_VOID(charge(static_cast<std::size_t>(count) * kSlotCost));
    List items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        QV_TRY(Value item, value(element, depth + 1));
        items.push_back(std::move(item));
    }
    return Value(std::move(items));
}

Result<Value> Reader::State::fields(const Combinator& c, int depth)
{
    // The constructor id, if the type is boxed, has been consumed by now. Fields follow in schema
    // order with nothing between them.
    QV_TRY_VOID(charge(kObjectCost + c.params.size() * kSlotCost));
    Object object(c);
    auto& out = object.fields();
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.flag_param >= 0) {
            // The flags field must come earlier in the parameter list, so that its slot is filled
            // by now. Unsigned, so that bit 31 can be tested like the others; a flag_bit of 3
            // tests mask 8.
            const auto flags =
                static_cast<std::uint32_t>(out[static_cast<std::size_t>(p.flag_param)].as_int());
            if ((flags & (1u << p.flag_bit)) == 0)
                continue;
            // Such a field has no bytes of its own: the set bit is its whole value.
            if (p.type->kind == Kind::true_flag) {
                out[i] = Value(true);
                continue;
            }
        }
        QV_TRY(Value v, value(*p.type, depth + 1));
        out[i] = std::move(v);
    }
    return Value(std::move(object));
}

Result<Value> Reader::State::unpacked(const TypeRef& type, int depth)
{
    QV_TRY(const Bytes packed, bytes());
    QV_TRY(std::string data, inflate_bounded(packed.str(), budget->unpacked, limits.max_unpacked));
    auto owned = std::make_shared<const std::string>(std::move(data));
    // The inner reader spends from the same budget and goes one level deeper, so gzip inside gzip
    // runs into the same bounds. Its views keep `owned` alive, and offsets in its errors count
    // from the start of the unpacked data.
    State inner{schema, owned, 0, owned->size(), limits, budget};
    // Trailing bytes after the packed value are ignored, as other clients do.
    return inner.value(type, depth + 1);
}

Result<Value> Reader::State::value(const TypeRef& type, int depth)
{
    // The outermost value has depth 0, so with a max_depth of 128 depth 128 is still read and 129
    // is refused.
    if (depth > limits.max_depth)
        return wire_error(fmt::format("values nest deeper than {}", limits.max_depth));
    // Kinds without a constructor id are decoded and returned here; the others break out to the id
    // lookup below.
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags: {
        QV_TRY(const std::int32_t v, fixed<std::int32_t>("int"));
        return Value(v);
    }
    case Kind::int64: {
        QV_TRY(const std::int64_t v, fixed<std::int64_t>("long"));
        return Value(v);
    }
    case Kind::float64: {
        QV_TRY(const double v, fixed<double>("double"));
        return Value(v);
    }
    case Kind::int128: {
        QV_TRY(const Int128 v, fixed<Int128>("int128"));
        return Value(v);
    }
    case Kind::int256: {
        QV_TRY(const Int256 v, fixed<Int256>("int256"));
        return Value(v);
    }
    case Kind::string:
    case Kind::bytes: {
        QV_TRY(Bytes v, bytes());
        return Value(std::move(v));
    }
    case Kind::true_flag:
        return Value(true);
    case Kind::bare_vector:
        return list(*type.element, depth);
    case Kind::bare:
        return fields(*type.bare, depth);
    case Kind::boolean:
    case Kind::vector:
    case Kind::boxed:
    case Kind::any_object:
    case Kind::function:
        break;
    }

    // Kept for the error messages, which name where the id began rather than where the cursor
    // stands after it.
    const std::size_t at = pos;
    QV_TRY(const std::uint32_t id, fixed<std::uint32_t>("constructor id"));
    // Tested before the expected type is looked at, so a packed Bool or vector is accepted as
    // well. An id of 0 is never taken for gzip_packed, even if the schema reports 0 for it.
    if (id == schema.gzip_packed_id() && id != 0)
        return unpacked(type, depth);
    switch (type.kind) {
    case Kind::boolean:
        if (id == schema.bool_true_id())
            return Value(true);
        if (id == schema.bool_false_id())
            return Value(false);
        break;
    case Kind::vector:
        if (id == schema.vector_id())
            return list(*type.element, depth);
        break;
    default:
        break;
    }
    const Combinator* c = schema.find(id);
    // A boolean or vector gets this far only with an id that is not its own, so it is refused even
    // when the id is known; the lookup then just supplies a name for the error.
    if (c == nullptr || type.kind == Kind::boolean || type.kind == Kind::vector) {
        if (c == nullptr && id == schema.vector_id() && type.kind == Kind::any_object)
            return wire_error(fmt::format(
                "a Vector at offset {} cannot be read as Object: its element type is unknown", at));
        if (c == nullptr)
            return wire_error(fmt::format(
                "unknown constructor 0x{:08x} at offset {} where {} was expected", id, at, type.text));
        return wire_error(fmt::format("{} (0x{:08x}) at offset {} is not a {}", c->name, id, at, type.text));
    }
    // any_object takes constructors and functions alike, function takes any function whatever it
    // returns, and boxed takes only a constructor whose result is the expected type.
    const bool fits =
        type.kind == Kind::any_object || (type.kind == Kind::function && c->is_function) ||
        (type.kind == Kind::boxed && !c->is_function && c->result && c->result->boxed == type.boxed);
    if (!fits)
        return wire_error(fmt::format("{} (0x{:08x}) at offset {} is not a {}", c->name, id, at, type.text));
    return fields(*c, depth);
}

std::shared_ptr<ReadBudget> ReadBudget::for_message(std::size_t bytes, const ReadLimits& limits)
{
    auto budget = std::make_shared<ReadBudget>();
    budget->unpacked = limits.max_unpacked;
    // The product saturates at SIZE_MAX instead of wrapping to a small allowance. With the default
    // limits the floor of 64 MiB decides up to 512 KiB received; a 1 MiB message gets 128 MiB.
    const std::size_t per_bytes =
        bytes > SIZE_MAX / std::max<std::size_t>(limits.decoded_per_byte, 1) ? SIZE_MAX
                                                                             : bytes * limits.decoded_per_byte;
    budget->decoded = std::max(limits.decoded_floor, per_bytes);
    budget->decoded_limit = budget->decoded;
    budget->elements = limits.max_elements;
    return budget;
}

ReadLimits client_message_limits()
{
    ReadLimits limits;
    limits.max_unpacked = 4 * 1024 * 1024;
    // At 16 per byte, this floor decides for messages up to 64 KiB; a 1 MiB message may decode to
    // 16 MiB.
    limits.decoded_floor = 1024 * 1024;
    limits.decoded_per_byte = 16;
    limits.max_elements = limits.max_vector;
    return limits;
}

// The buffer is copied into the call, not moved: the order in which arguments are evaluated is
// unspecified, and a move could empty it before size() is read.
Reader::Reader(const Schema& schema, Buffer buffer, ReadLimits limits)
    : Reader(schema, buffer, 0, buffer ? buffer->size() : 0, limits)
{}

Reader::Reader(const Schema& schema,
               Buffer buffer,
               std::size_t offset,
               std::size_t size,
               ReadLimits limits,
               std::shared_ptr<ReadBudget> budget)
{
    // A null buffer becomes an empty one, so reads fail with 0 bytes left instead of dereferencing
    // null.
    if (!buffer)
        buffer = std::make_shared<const std::string>();
    // The offset is clamped first, so the subtraction for the size cannot wrap. For a buffer of
    // 100, offset 90 and size 50 leave 10 bytes to read. The fresh budget below is based on this
    // clamped size.
    offset = std::min(offset, buffer->size());
    size = std::min(size, buffer->size() - offset);
    if (!budget)
        budget = ReadBudget::for_message(size, limits);
    m_state = std::make_unique<State>(
        State{schema, std::move(buffer), offset, offset + size, limits, std::move(budget)});
}

// Defaulted here because unique_ptr needs the complete State to destroy it.
Reader::~Reader() = default;
// The moved-from Reader has no State left, and its other methods dereference it; it may only be
// destroyed.
Reader::Reader(Reader&&) noexcept = default;

Result<Value> Reader::read(const TypeRef& type)
{
    // Depth starts over with each call, but the budget carries on from earlier reads.
    return m_state->value(type, 0);
}

Result<std::int32_t> Reader::read_int()
{
    return m_state->fixed<std::int32_t>("int");
}

Result<std::int64_t> Reader::read_long()
{
    return m_state->fixed<std::int64_t>("long");
}

Result<Bytes> Reader::read_bytes()
{
    return m_state->bytes();
}

Result<Bytes> Reader::read_raw(std::size_t size)
{
    QV_TRY(const std::string_view raw, m_state->take(size, "data"));
    // A view whatever the size: view_from does not apply, and no length or padding is read.
    return Bytes::view(m_state->buffer, raw);
}

std::size_t Reader::position() const
{
    return m_state->pos;
}

std::size_t Reader::remaining() const
{
    return m_state->left();
}

const Buffer& Reader::buffer() const
{
    return m_state->buffer;
}

Result<Value> parse(const Schema& schema, const TypeRef& type, Buffer buffer, ReadLimits limits)
{
    Reader reader(schema, std::move(buffer), limits);
    QV_TRY(Value v, reader.read(type));
    // Checked for the outer buffer alone; unpacked() lets trailing bytes pass.
    if (reader.remaining() != 0)
        return wire_error(fmt::format("{} bytes left after a {}", reader.remaining(), type.text));
    return v;
}

Result<Value> parse(const Schema& schema, std::string_view type, Buffer buffer, ReadLimits limits)
{
    // A type text the schema cannot resolve fails here, before any of the buffer is read.
    QV_TRY(const TypeRef* ref, schema.type(type));
    return parse(schema, *ref, std::move(buffer), limits);
}

} // namespace qv::mtproto::tl
