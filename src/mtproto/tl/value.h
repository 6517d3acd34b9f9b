#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::mtproto::tl {

struct Combinator;
struct Param;
class Object;

/// Raised by the typed accessors and setters when code asks for a field that is not there or has another
/// kind: a fault of the calling code, never of the wire (parsed values always match the schema).
class AccessError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

/// A buffer that parsed values may view into; they keep it alive.
using Buffer = std::shared_ptr<const std::string>;

/// TL `bytes` or `string`: either owned, or a view into a shared buffer (large values read from the wire).
class Bytes
{
public:
    Bytes() = default;

    Bytes(std::string owned)
        : m_owned(std::move(owned))
    {}

    Bytes(const char* text)
        : m_owned(text)
    {}

    /// A view of `data`, which `owner` keeps alive (a received buffer, or bytes a caller lent).
    static Bytes view(std::shared_ptr<const void> owner, std::string_view data);

    [[nodiscard]] std::string_view str() const { return m_owner ? m_view : std::string_view(m_owned); }

    [[nodiscard]] std::size_t size() const { return str().size(); }

    [[nodiscard]] bool is_view() const { return m_owner != nullptr; }

    /// What keeps a view's bytes alive (null for owned bytes).
    [[nodiscard]] const std::shared_ptr<const void>& owner() const { return m_owner; }

    friend bool operator==(const Bytes& a, const Bytes& b) { return a.str() == b.str(); }

private:
    std::string m_owned;
    std::string_view m_view;
    std::shared_ptr<const void> m_owner;
};

/// `int128` and `int256`: kept as their wire bytes (little-endian), as nonces are compared, not computed.
template <std::size_t N> struct WideInt
{
    std::array<std::uint8_t, N> bytes{};

    friend bool operator==(const WideInt&, const WideInt&) = default;
};

using Int128 = WideInt<16>;
using Int256 = WideInt<32>;

class Value;
using List = std::vector<Value>;

/// One TL value. An absent optional field is the empty value. `Bool` and `true` fields are `bool`;
/// `int` and `#` are int32, `long` int64.
class Value
{
public:
    Value() = default;
    Value(bool b);
    Value(std::int32_t i);
    Value(std::int64_t l);
    Value(double d);
    Value(Int128 v);
    Value(Int256 v);
    Value(Bytes b);
    Value(std::string s);
    Value(const char* s);
    Value(List list);
    Value(Object object);

    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&&) noexcept = default;
    ~Value();

    [[nodiscard]] bool empty() const { return m_v.index() == 0; }

    [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(m_v); }

    [[nodiscard]] bool is_int() const { return std::holds_alternative<std::int32_t>(m_v); }

    [[nodiscard]] bool is_long() const { return std::holds_alternative<std::int64_t>(m_v); }

    [[nodiscard]] bool is_double() const { return std::holds_alternative<double>(m_v); }

    [[nodiscard]] bool is_int128() const { return std::holds_alternative<Int128>(m_v); }

    [[nodiscard]] bool is_int256() const { return std::holds_alternative<Int256>(m_v); }

    [[nodiscard]] bool is_bytes() const { return std::holds_alternative<Bytes>(m_v); }

    [[nodiscard]] bool is_list() const { return std::holds_alternative<List>(m_v); }

    [[nodiscard]] bool is_object() const { return std::holds_alternative<std::unique_ptr<Object>>(m_v); }

    /// The held value; AccessError when it holds another kind.
    [[nodiscard]] bool as_bool() const;
    [[nodiscard]] std::int32_t as_int() const;
    [[nodiscard]] std::int64_t as_long() const;
    [[nodiscard]] double as_double() const;
    [[nodiscard]] const Int128& as_int128() const;
    [[nodiscard]] const Int256& as_int256() const;
    [[nodiscard]] const Bytes& as_bytes() const;

    [[nodiscard]] std::string_view as_str() const { return as_bytes().str(); }

    [[nodiscard]] const List& as_list() const;
    [[nodiscard]] List& as_list();
    [[nodiscard]] const Object& as_object() const;
    [[nodiscard]] Object& as_object();

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate,
                 bool,
                 std::int32_t,
                 std::int64_t,
                 double,
                 Int128,
                 Int256,
                 Bytes,
                 List,
                 std::unique_ptr<Object>>
        m_v;
};

/// An instance of a constructor or a function of the schema. Fields are kept in schema order; a `flags`
/// field is computed from the optional fields present when the object is written (bits the schema does not
/// name are kept as read).
class Object
{
public:
    explicit Object(const Combinator& combinator);

    [[nodiscard]] const Combinator& combinator() const { return *m_combinator; }

    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] std::uint32_t id() const;

    /// Whether the object is an instance of the schema's combinator called `name`.
    [[nodiscard]] bool is(std::string_view combinator_name) const { return name() == combinator_name; }

    /// Whether the field is present: always for plain fields, when its flag is set for optional ones.
    /// A `true` flag counts as present only when set.
    [[nodiscard]] bool has(std::string_view field) const;

    /// The field's value (the empty value for an absent optional field); AccessError for an unknown name.
    [[nodiscard]] const Value& at(std::string_view field) const;
    [[nodiscard]] Value& at(std::string_view field);

    // Typed reads; AccessError when the field is unknown, absent, or of another kind.
    [[nodiscard]] std::int32_t get_int(std::string_view field) const { return at(field).as_int(); }

    [[nodiscard]] std::int64_t get_long(std::string_view field) const { return at(field).as_long(); }

    [[nodiscard]] double get_double(std::string_view field) const { return at(field).as_double(); }

    [[nodiscard]] std::string_view get_str(std::string_view field) const { return at(field).as_str(); }

    [[nodiscard]] const Bytes& get_bytes(std::string_view field) const { return at(field).as_bytes(); }

    [[nodiscard]] const List& get_list(std::string_view field) const { return at(field).as_list(); }

    [[nodiscard]] const Object& get_object(std::string_view field) const { return at(field).as_object(); }

    /// A `Bool` field, or a `true` flag (false when not set).
    [[nodiscard]] bool get_bool(std::string_view field) const;

    /// Sets a field, checking the value's kind against the schema (an `int` given for a `long` is widened);
    /// the empty value clears an optional field. AccessError for an unknown field or a wrong kind.
    Object& set(std::string_view field, Value value);

    [[nodiscard]] const std::vector<Value>& fields() const { return m_fields; }

    [[nodiscard]] std::vector<Value>& fields() { return m_fields; }

    friend bool operator==(const Object& a, const Object& b);

private:
    [[nodiscard]] std::size_t index_of(std::string_view field) const;

    const Combinator* m_combinator;
    std::vector<Value> m_fields;
};

} // namespace qv::mtproto::tl
