#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "mtproto/tl/value.h"

namespace qv::mtproto::tl {

struct BoxedType;

/// A resolved TL type as it appears in a field, a result or an expected answer.
struct TypeRef
{
    enum class Kind : std::uint8_t
    {
        int32,   // int
        int64,   // long
        float64, // double
        int128,
        int256,
        string, // string: UTF-8 by convention, passed through as bytes
        bytes,
        boolean,     // Bool: boolTrue / boolFalse
        true_flag,   // true: a flag bit, no bytes
        flags,       // #
        vector,      // Vector<T>: the vector id, a count, the elements
        bare_vector, // vector<T>: a count, the elements
        boxed,       // a boxed type: a constructor id and its fields
        bare,        // a bare constructor (lower-case name or %Type): its fields only
        any_object,  // Object: any boxed combinator, constructor or function
        function,    // !X: a boxed function
    };

    Kind kind = Kind::int32;
    const TypeRef* element = nullptr; // vector, bare_vector
    const BoxedType* boxed = nullptr; // boxed
    const Combinator* bare = nullptr; // bare
    std::string text;                 // as the schema writes it, for messages
    std::size_t min_size = 0;         // fewest bytes any value of it takes on the wire
    const class Schema* schema = nullptr;
};

struct Param
{
    std::string name;
    const TypeRef* type = nullptr;
    int flag_param = -1; // index of the `#` field that holds its bit, for an optional field
    int flag_bit = 0;
};

/// A constructor or a function of the schema.
struct Combinator
{
    std::string name;
    std::uint32_t id = 0;
    bool is_function = false;
    std::vector<Param> params;
    const TypeRef* result = nullptr; // the type it constructs, or the answer of a function
    std::string result_text;
    bool generic_result = false; // {X:Type} ... = X: the answer is that of the wrapped query
    const class Schema* schema = nullptr;
};

/// A boxed type and its constructors.
struct BoxedType
{
    std::string name;
    std::vector<const Combinator*> constructors;
};

/// The parsed schema: constructors, functions and types, looked up by name or id.
class Schema
{
public:
    /// Parses TL schema texts (each may switch between ---types--- and ---functions---). Ids missing from a
    /// line are derived from it as TL defines (CRC-32 of the normalised line). The first text's first
    /// comment may name the layer (`// LAYER 198...`).
    static Result<std::unique_ptr<Schema>> parse(const std::vector<std::string_view>& texts);

    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    /// The API layer named in the schema's first comment, or 0.
    [[nodiscard]] int layer() const { return m_layer; }

    [[nodiscard]] const Combinator* find(std::string_view name) const;
    [[nodiscard]] const Combinator* find(std::uint32_t id) const;
    [[nodiscard]] const BoxedType* find_type(std::string_view name) const;

    /// Every combinator in schema order (constructors and functions).
    [[nodiscard]] const std::deque<Combinator>& combinators() const { return m_combinators; }

    /// A type written as in the schema: `messages.Messages`, `Vector<long>`, `Bool`, `Object`, `%Message`.
    /// Types are made once and live as long as the schema.
    [[nodiscard]] Result<const TypeRef*> type(std::string_view text) const;

    /// An empty instance of a constructor or function; AccessError for an unknown name.
    [[nodiscard]] Object make(std::string_view name) const;

    /// The answer type of a call, seen through `{X:Type}` wrappers (`invokeWithLayer` answers what its
    /// query answers). Error when `call` is not a function object or the chain is broken.
    [[nodiscard]] Result<const TypeRef*> answer_type(const Object& call) const;

    /// Wire ids the codec needs, taken from the schema text.
    [[nodiscard]] std::uint32_t vector_id() const { return m_vector_id; }

    [[nodiscard]] std::uint32_t bool_true_id() const { return m_bool_true_id; }

    [[nodiscard]] std::uint32_t bool_false_id() const { return m_bool_false_id; }

    [[nodiscard]] std::uint32_t gzip_packed_id() const { return m_gzip_packed_id; }

private:
    Schema() = default;

    class Builder;
    friend class Builder;

    Result<const TypeRef*> resolve(std::string_view text) const;
    const TypeRef* intern(TypeRef ref) const;

    int m_layer = 0;
    std::deque<Combinator> m_combinators;
    std::unordered_map<std::string_view, const Combinator*> m_by_name;
    std::unordered_map<std::uint32_t, const Combinator*> m_by_id;
    std::deque<BoxedType> m_types;
    std::unordered_map<std::string_view, const BoxedType*> m_types_by_name;
    mutable std::deque<TypeRef> m_refs;
    mutable std::unordered_map<std::string, const TypeRef*> m_refs_by_text;
    std::uint32_t m_vector_id = 0;
    std::uint32_t m_bool_true_id = 0;
    std::uint32_t m_bool_false_id = 0;
    std::uint32_t m_gzip_packed_id = 0;
};

/// The id TL derives for a combinator line written without one.
[[nodiscard]] std::uint32_t derived_id(std::string_view line);

} // namespace qv::mtproto::tl
