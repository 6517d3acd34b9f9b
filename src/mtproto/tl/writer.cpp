#include <array>
#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "mtproto/tl/codec.h"

namespace qv::mtproto::tl {

namespace {

using Kind = TypeRef::Kind;

Error value_error(std::string message)
{
    return Error(ErrorCode::invalid_argument, "TL: " + std::move(message));
}

template <class T> void put(std::string& out, T v)
{
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.append(raw, sizeof(T));
}

Result<void> put_bytes(std::string& out, std::string_view data)
{
    if (data.size() > kMaxBytesLength)
        return value_error(fmt::format("{} bytes do not fit in a TL bytes value", data.size()));
    std::size_t header = 1;
    if (data.size() < 254) {
        out.push_back(static_cast<char>(data.size()));
    } else {
        header = 4;
        out.push_back(static_cast<char>(254));
        out.push_back(static_cast<char>(data.size() & 0xff));
        out.push_back(static_cast<char>((data.size() >> 8) & 0xff));
        out.push_back(static_cast<char>((data.size() >> 16) & 0xff));
    }
    out.append(data);
    out.append((4 - (header + data.size()) % 4) % 4, '\0');
    return ok_result();
}

/// Where a value goes, for messages: built only when one is needed.
struct Place
{
    std::string_view owner;
    std::string_view field;

    [[nodiscard]] std::string text() const
    {
        return field.empty() ? std::string(owner) : fmt::format("{}.{}", owner, field);
    }
};

Result<void> write_value(std::string& out, const Value& v, const TypeRef& type, Place where, int depth);

Result<void> write_fields(std::string& out, const Object& object, int depth)
{
    const Combinator& c = object.combinator();
    const auto& fields = object.fields();

    // Flags first: each `#` field gets the bits of the optional fields present, plus the bits no field
    // names as they were read. Combinators have at most a few `#` fields: kept by index, without allocating.
    struct FlagWord
    {
        int param = -1;
        std::uint32_t bits = 0;
        std::uint32_t named = 0;
    };

    std::array<FlagWord, 4> words{};
    const auto word = [&](int param) -> FlagWord* {
        for (FlagWord& w : words) {
            if (w.param == param || w.param < 0) {
                w.param = param;
                return &w;
            }
        }
        return nullptr;
    };
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.flag_param < 0)
            continue;
        FlagWord* w = word(p.flag_param);
        if (w == nullptr)
            return value_error(c.name + " has too many flags fields");
        w->named |= 1u << p.flag_bit;
        const bool present =
            p.type->kind == Kind::true_flag ? fields[i].is_bool() && fields[i].as_bool() : !fields[i].empty();
        if (present)
            w->bits |= 1u << p.flag_bit;
    }
    const auto bits_of = [&](int param) -> std::uint32_t {
        for (const FlagWord& w : words) {
            if (w.param == param)
                return w.bits;
        }
        return 0;
    };
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        const Value& v = fields[i];
        if (p.type->kind == Kind::flags) {
            const FlagWord* w = word(static_cast<int>(i));
            const std::uint32_t named = w ? w->named : 0;
            const std::uint32_t kept = v.is_int() ? static_cast<std::uint32_t>(v.as_int()) & ~named : 0;
            put(out, bits_of(static_cast<int>(i)) | kept);
            continue;
        }
        if (p.flag_param >= 0 && (bits_of(p.flag_param) & (1u << p.flag_bit)) == 0)
            continue;
        if (p.type->kind == Kind::true_flag)
            continue;
        if (v.empty())
            return value_error(fmt::format("{}.{} is missing", c.name, p.name));
        QV_TRY_VOID(write_value(out, v, *p.type, Place{c.name, p.name}, depth + 1));
    }
    return ok_result();
}

Result<void> write_value(std::string& out, const Value& v, const TypeRef& type, Place where, int depth)
{
    // Values are built by our own code, but a cycle cannot be built: the bound only guards the stack.
    if (depth > 256)
        return value_error(fmt::format("{} nests too deep", where.text()));
    const auto wrong = [&]() {
        return value_error(fmt::format("{} takes {}", where.text(), type.text));
    };
    const Schema& schema = *type.schema;
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        if (!v.is_int())
            return wrong();
        put(out, v.as_int());
        return ok_result();
    case Kind::int64:
        if (!v.is_long())
            return wrong();
        put(out, v.as_long());
        return ok_result();
    case Kind::float64:
        if (!v.is_double())
            return wrong();
        put(out, v.as_double());
        return ok_result();
    case Kind::int128:
        if (!v.is_int128())
            return wrong();
        out.append(reinterpret_cast<const char*>(v.as_int128().bytes.data()), 16);
        return ok_result();
    case Kind::int256:
        if (!v.is_int256())
            return wrong();
        out.append(reinterpret_cast<const char*>(v.as_int256().bytes.data()), 32);
        return ok_result();
    case Kind::string:
    case Kind::bytes:
        if (!v.is_bytes())
            return wrong();
        return put_bytes(out, v.as_str());
    case Kind::boolean:
        if (!v.is_bool())
            return wrong();
        put(out, v.as_bool() ? schema.bool_true_id() : schema.bool_false_id());
        return ok_result();
    case Kind::true_flag:
        return v.is_bool() ? ok_result() : wrong();
    case Kind::vector:
    case Kind::bare_vector: {
        if (!v.is_list())
            return wrong();
        const List& items = v.as_list();
        if (items.size() > 0x7fffffff)
            return wrong();
        if (type.kind == Kind::vector)
            put(out, schema.vector_id());
        put(out, static_cast<std::int32_t>(items.size()));
        for (const Value& item : items)
            QV_TRY_VOID(write_value(out, item, *type.element, where, depth + 1));
        return ok_result();
    }
    case Kind::boxed:
    case Kind::bare:
    case Kind::any_object:
    case Kind::function:
        break;
    }
    if (!v.is_object())
        return wrong();
    const Object& object = v.as_object();
    const Combinator& c = object.combinator();
    bool fits = false;
    switch (type.kind) {
    case Kind::boxed:
        fits = !c.is_function && c.result != nullptr && c.result->boxed == type.boxed;
        break;
    case Kind::bare:
        fits = &c == type.bare;
        break;
    case Kind::function:
        fits = c.is_function;
        break;
    default:
        fits = true;
    }
    if (!fits)
        return value_error(fmt::format("{} takes {}, not {}", where.text(), type.text, c.name));
    if (type.kind != Kind::bare)
        put(out, c.id);
    return write_fields(out, object, depth);
}

} // namespace

Result<void> write(std::string& out, const Value& value, const TypeRef& type)
{
    const std::size_t before = out.size();
    auto done = write_value(out, value, type, Place{type.text, {}}, 0);
    if (!done.ok())
        out.resize(before);
    return done;
}

Result<void> write(std::string& out, const Object& object)
{
    const std::size_t before = out.size();
    put(out, object.id());
    auto done = write_fields(out, object, 0);
    if (!done.ok())
        out.resize(before);
    return done;
}

Result<std::string> serialize(const Object& object)
{
    std::string out;
    QV_TRY_VOID(write(out, object));
    return out;
}

Result<std::string> gzip(std::string_view data, int level)
{
    z_stream z{};
    // 15 + 16: a gzip header and trailer, whose stated size lets the reader allocate once.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return value_error("gzip: cannot start deflating");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return value_error("gzip: deflate did not finish");
    return out;
}

} // namespace qv::mtproto::tl
