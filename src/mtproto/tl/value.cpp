#include "mtproto/tl/value.h"

#include "mtproto/tl/schema.h"

namespace qv::mtproto::tl {

namespace {

using Kind = TypeRef::Kind;

[[noreturn]] void wrong_kind(const char* wanted)
{
    throw AccessError(std::string("TL value is not ") + wanted);
}

template <class T> const T& held(const auto& variant, const char* wanted)
{
    const T* value = std::get_if<T>(&variant);
    if (value == nullptr)
        wrong_kind(wanted);
    return *value;
}

/// Whether a value of this kind may stand in a field of this type (after the widening `set` does).
bool fits(const TypeRef& type, const Value& v)
{
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        return v.is_int();
    case Kind::int64:
        return v.is_long();
    case Kind::float64:
        return v.is_double();
    case Kind::int128:
        return v.is_int128();
    case Kind::int256:
        return v.is_int256();
    case Kind::string:
    case Kind::bytes:
        return v.is_bytes();
    case Kind::boolean:
    case Kind::true_flag:
        return v.is_bool();
    case Kind::vector:
    case Kind::bare_vector:
        return v.is_list();
    case Kind::boxed:
    case Kind::bare:
    case Kind::any_object:
    case Kind::function:
        return v.is_object();
    }
    return false;
}

} // namespace

Bytes Bytes::view(std::shared_ptr<const void> owner, std::string_view data)
{
    Bytes b;
    b.m_view = data;
    b.m_owner = std::move(owner);
    return b;
}

Value::Value(bool b)
    : m_v(b)
{}

Value::Value(std::int32_t i)
    : m_v(i)
{}

Value::Value(std::int64_t l)
    : m_v(l)
{}

Value::Value(double d)
    : m_v(d)
{}

Value::Value(Int128 v)
    : m_v(v)
{}

Value::Value(Int256 v)
    : m_v(v)
{}

Value::Value(Bytes b)
    : m_v(std::move(b))
{}

Value::Value(std::string s)
    : m_v(Bytes(std::move(s)))
{}

Value::Value(const char* s)
    : m_v(Bytes(std::string(s)))
{}

Value::Value(List list)
    : m_v(std::move(list))
{}

Value::Value(Object object)
    : m_v(std::make_unique<Object>(std::move(object)))
{}

Value::Value(const Value& other)
{
    *this = other;
}

Value& Value::operator=(const Value& other)
{
    if (this == &other)
        return *this;
    if (const auto* object = std::get_if<std::unique_ptr<Object>>(&other.m_v))
        m_v = std::make_unique<Object>(**object);
    else
        std::visit(
            [this](const auto& held_value) {
                using T = std::decay_t<decltype(held_value)>;
                if constexpr (!std::is_same_v<T, std::unique_ptr<Object>>)
                    m_v = held_value;
            },
            other.m_v);
    return *this;
}

Value::~Value() = default;

bool Value::as_bool() const
{
    return held<bool>(m_v, "a Bool");
}

std::int32_t Value::as_int() const
{
    return held<std::int32_t>(m_v, "an int");
}

std::int64_t Value::as_long() const
{
    return held<std::int64_t>(m_v, "a long");
}

double Value::as_double() const
{
    return held<double>(m_v, "a double");
}

const Int128& Value::as_int128() const
{
    return held<Int128>(m_v, "an int128");
}

const Int256& Value::as_int256() const
{
    return held<Int256>(m_v, "an int256");
}

const Bytes& Value::as_bytes() const
{
    return held<Bytes>(m_v, "bytes");
}

const List& Value::as_list() const
{
    return held<List>(m_v, "a vector");
}

List& Value::as_list()
{
    List* list = std::get_if<List>(&m_v);
    if (list == nullptr)
        wrong_kind("a vector");
    return *list;
}

const Object& Value::as_object() const
{
    return *held<std::unique_ptr<Object>>(m_v, "an object");
}

Object& Value::as_object()
{
    auto* object = std::get_if<std::unique_ptr<Object>>(&m_v);
    if (object == nullptr)
        wrong_kind("an object");
    return **object;
}

bool operator==(const Value& a, const Value& b)
{
    if (a.m_v.index() != b.m_v.index())
        return false;
    if (a.is_object())
        return a.as_object() == b.as_object();
    return a.m_v == b.m_v;
}

Object::Object(const Combinator& combinator)
    : m_combinator(&combinator)
    , m_fields(combinator.params.size())
{}

std::string_view Object::name() const
{
    return m_combinator->name;
}

std::uint32_t Object::id() const
{
    return m_combinator->id;
}

std::size_t Object::index_of(std::string_view field) const
{
    const auto& params = m_combinator->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name == field)
            return i;
    }
    throw AccessError(m_combinator->name + " has no field " + std::string(field));
}

bool Object::has(std::string_view field) const
{
    const std::size_t i = index_of(field);
    const Value& v = m_fields[i];
    if (m_combinator->params[i].type->kind == Kind::true_flag)
        return v.is_bool() && v.as_bool();
    return !v.empty();
}

const Value& Object::at(std::string_view field) const
{
    return m_fields[index_of(field)];
}

Value& Object::at(std::string_view field)
{
    return m_fields[index_of(field)];
}

bool Object::get_bool(std::string_view field) const
{
    const std::size_t i = index_of(field);
    if (m_combinator->params[i].type->kind == Kind::true_flag)
        return has(field);
    return m_fields[i].as_bool();
}

Object& Object::set(std::string_view field, Value value)
{
    const std::size_t i = index_of(field);
    const Param& param = m_combinator->params[i];
    if (param.type->kind == Kind::int64 && value.is_int())
        value = Value(static_cast<std::int64_t>(value.as_int()));
    if (!value.empty() && !fits(*param.type, value))
        throw AccessError(m_combinator->name + "." + param.name + " takes " + param.type->text);
    if (value.empty() && param.flag_param < 0 && param.type->kind != Kind::flags)
        throw AccessError(m_combinator->name + "." + param.name + " is not optional");
    m_fields[i] = std::move(value);
    return *this;
}

bool operator==(const Object& a, const Object& b)
{
    if (a.m_combinator != b.m_combinator)
        return false;
    const auto& params = a.m_combinator->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Value& x = a.m_fields[i];
        const Value& y = b.m_fields[i];
        switch (params[i].type->kind) {
        case Kind::flags: {
            // Computed when written: only the bits no field names are compared (they are kept as read).
            std::uint32_t named = 0;
            for (const Param& p : params) {
                if (p.flag_param == static_cast<int>(i))
                    named |= 1u << p.flag_bit;
            }
            const auto bits = [](const Value& v) {
                return v.is_int() ? static_cast<std::uint32_t>(v.as_int()) : 0u;
            };
            if ((bits(x) & ~named) != (bits(y) & ~named))
                return false;
            continue;
        }
        case Kind::true_flag:
            if (a.has(params[i].name) != b.has(params[i].name))
                return false;
            continue;
        default:
            if (!(x == y))
                return false;
        }
    }
    return true;
}

} // namespace qv::mtproto::tl
