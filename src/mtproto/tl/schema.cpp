/*
 * Turns TL schema text into a linked graph of combinators, boxed types and type references, then
 * answers lookups on it. Parsing takes two passes: each text is cut into definitions whose names
 * and ids are registered, and once every text is read the fields, results and minimum sizes are
 * resolved, so a definition may use one that comes later. The graph is held together by raw
 * pointers and string views into deques, whose elements stay put as more are appended. After
 * parsing, the table of type references can still grow through type lookups, which a mutex
 * serialises.
 */
#include "mtproto/tl/schema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include <zlib.h>

#include "base/text/ascii.h"

namespace qv::mtproto::tl {

namespace {

using Kind = TypeRef::Kind;

// The returned views point into `s`, so its storage must outlive them. Runs of whitespace yield no
// empty tokens.
std::vector<std::string_view> split_spaces(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        // The cast matters: passing a negative char to isspace is undefined behaviour.
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

/// A boxed type name is capitalised after its namespace: `messages.Messages`, `InputPeer`.
bool is_boxed_name(std::string_view name)
{
    // Only the part after the last dot decides: `messages.getMessages` tests the `g`,
    // `messages.Messages` the second `M`. A name that ends in a dot leaves nothing to test and is
    // not boxed.
    const auto dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return !last.empty() && std::isupper(static_cast<unsigned char>(last.front()));
}

Error schema_error(std::string_view line, std::string_view why)
{
    return Error(ErrorCode::invalid_argument,
                 "TL schema: " + std::string(why) + " in \"" + std::string(line) + "\"");
}

// min_size is the fewest bytes a value takes on the wire. An empty string still takes 4: its
// length byte and padding to a multiple of four.
struct Builtin
{
    std::string_view name;
    Kind kind;
    std::size_t min_size;
};

// Names match exactly, case included. `Bool` and `Object` look like boxed names, so this table has
// to be consulted before any boxed lookup; they never get a BoxedType. Vectors are absent because
// they carry an element type and are parsed separately.
constexpr Builtin kBuiltins[] = {
    {"int", Kind::int32, 4},
    {"long", Kind::int64, 8},
    {"double", Kind::float64, 8},
    {"int128", Kind::int128, 16},
    {"int256", Kind::int256, 32},
    {"string", Kind::string, 4},
    {"bytes", Kind::bytes, 4},
    {"Bool", Kind::boolean, 4},
    {"true", Kind::true_flag, 0},
    {"#", Kind::flags, 4},
    {"Object", Kind::any_object, 4},
};

/// The fewest bytes the fields of a bare constructor take (optional fields may be absent).
std::size_t bare_size(const Combinator& c, int depth = 0)
{
    std::size_t total = 0;
    for (const Param& p : c.params) {
        // An optional field may be missing, so it adds nothing: `a:int b:long c:flags.0?string`
        // counts 4 + 8 = 12, plus 4 for the `#` field itself.
        if (p.flag_param >= 0)
            continue;
        // Nested bare types are summed afresh, because their stored min_size may date from before
        // their fields were resolved. The depth limit ends the recursion when a bare type contains
        // itself; beyond it the stored size is used.
        if (p.type->kind == Kind::bare && depth < 8)
            total += bare_size(*p.type->bare, depth + 1);
        else
            total += p.type->min_size;
    }
    return total;
}

// What the first pass keeps of a definition for the second. Since param_tokens are views into
// `text`, an entry must be neither moved nor edited once they are filled.
struct RawLine
{
    std::string text; // the whole definition without the final ';'
    Combinator* combinator = nullptr;
    std::vector<std::string_view> param_tokens;
    // Names of the type parameters: `{X:Type}` leaves `X`.
    std::vector<std::string> generics;
};

} // namespace

// Expects the definition without its `;`, which would otherwise be hashed too. For example
// `foo#1a2b flags:# silent:flags.0?true data:flags.1?bytes = Bar` is hashed as `foo flags:#
// data:flags.1?string = Bar`.
std::uint32_t derived_id(std::string_view line)
{
    // TL's rule: the line without its id, `flags.N?true` fields dropped, `<` `>` `{` `}` removed (`<` as a
    // space), `bytes` written as `string`, single spaces.
    std::string out;
    for (const std::string_view token : split_spaces(line)) {
        std::string t(token);
        const auto colon = t.find(':');
        if (colon != std::string::npos) {
            const std::string_view type = std::string_view(t).substr(colon + 1);
            // The prefix test also covers further flag fields, such as `flags2.3?true`.
            if (type.starts_with("flags") && type.ends_with("?true"))
                continue;
        }
        // `out` is empty just for the leading name, so the id is cut there while the `#` in
        // `flags:#` survives.
        if (out.empty()) {
            const auto hash = t.find('#');
            if (hash != std::string::npos)
                t.resize(hash);
        }
        std::string clean;
        for (const char c : t) {
            if (c == '<')
                clean += ' ';
            else if (c != '>' && c != '{' && c != '}')
                clean += c;
        }
        for (const std::string_view from : {":bytes", "?bytes"}) {
            for (auto at = clean.find(from); at != std::string::npos; at = clean.find(from, at + 1)) {
                // Replace whole words only: `x:bytes` changes, a longer type name starting with
                // `bytes` does not. An element, as in `Vector<bytes>`, keeps its spelling because
                // neither `:` nor `?` precedes it.
                const auto end = at + from.size();
                if (end == clean.size() || clean[end] == ' ')
                    clean.replace(at + 1, 5, "string");
            }
        }
        if (!out.empty())
            out += ' ';
        out += clean;
    }
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
}

// Fills a Schema in a fixed order: read_text for each text, then finish once. An error leaves the
// schema half built, and parse then drops it.
class Schema::Builder
{
public:
    explicit Builder(Schema& schema)
        : m_schema(schema)
    {}

    // Joins lines until a `;` completes a definition, so `a x:int` followed by `= B;` on the next
    // line becomes `a x:int = B`. `first` marks the text whose opening line may name the layer.
    Result<void> read_text(std::string_view text, bool first)
    {
        // Each text starts in the types section, whatever section the previous one ended in.
        bool functions = false;
        std::string cleaned;
        std::size_t pos = 0;
        bool first_comment = first;
        // `<=` lets the position reach the end of the text, which gives at most one extra empty
        // line; the step past `end` then stops the loop.
        while (pos <= text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(pos, end - pos);
            pos = end + 1;
            const auto comment = line.find("//");
            if (comment != std::string_view::npos) {
                if (first_comment)
                    read_layer(line.substr(comment + 2));
                line = line.substr(0, comment);
            }
            // Cleared after the first line whether or not it held a comment, so a layer named
            // further down is ignored.
            first_comment = false;
            line = qv::text::trim_ascii(line);
            if (line.empty())
                continue;
            if (line.starts_with("---")) {
                if (line == "---functions---")
                    functions = true;
                else if (line == "---types---")
                    functions = false;
                else
                    return schema_error(line, "unknown section");
                continue;
            }
            cleaned += line;
            // The space stands in for the line break; without it the last token of one line would
            // fuse with the first of the next.
            cleaned += ' ';
            // A definition may span lines; it ends with ';'.
            while (true) {
                const auto semi = cleaned.find(';');
                if (semi == std::string::npos)
                    break;
                // An owned copy, because the erase below shifts the buffer under any view into it.
                const std::string definition(qv::text::trim_ascii(std::string_view(cleaned).substr(0, semi)));
                cleaned.erase(0, semi + 1);
                if (!definition.empty())
                    QV_TRY_VOID(add_line(definition, functions));
            }
        }
        if (!qv::text::trim_ascii(cleaned).empty())
            return schema_error(cleaned, "definition without ';'");
        return ok_result();
    }

    // Runs after every text has been read, since fields and results may name types from any of
    // them. Sizes come last because they add up resolved fields.
    Result<void> finish()
    {
        for (RawLine& raw : m_lines)
            QV_TRY_VOID(resolve_params(raw));
        for (RawLine& raw : m_lines)
            QV_TRY_VOID(resolve_result(raw));
        compute_sizes();
        // Zero stands for "not seen", so a schema must define `vector`. The ids looked up below
        // may be missing and then stay 0 without an error.
        if (m_schema.m_vector_id == 0)
            return Error(ErrorCode::invalid_argument, "TL schema: no vector#… line");
        const auto id_of = [&](std::string_view name) {
            const Combinator* c = m_schema.find(name);
            return c ? c->id : 0u;
        };
        m_schema.m_bool_true_id = id_of("boolTrue");
        m_schema.m_bool_false_id = id_of("boolFalse");
        m_schema.m_gzip_packed_id = id_of("gzip_packed");
        return ok_result();
    }

private:
    void read_layer(std::string_view comment)
    {
        comment = qv::text::trim_ascii(comment);
        if (!comment.starts_with("LAYER "))
            return;
        comment.remove_prefix(6);
        int layer = 0;
        // Parsing stops at the first non-digit, so `198 beta` gives 198. If no number can be read,
        // `layer` keeps its 0.
        std::from_chars(comment.data(), comment.data() + comment.size(), layer);
        m_schema.m_layer = layer;
    }

    // First pass: registers the name, id and result type of one definition and sets its field
    // tokens aside. Field types are not looked up yet, as they may be defined further on.
    Result<void> add_line(const std::string& definition, bool functions)
    {
        // The tokens kept for the second pass view the line's copy in m_lines, which does not move.
        RawLine& raw = m_lines.emplace_back();
        raw.text = definition;
        const std::string& text = raw.text;
        // The spaces around `=` are required. In `x a:int = Y` the match is at 7, so the fields
        // are the first 7 characters and the result starts at 10.
        const auto eq = text.rfind(" = ");
        if (eq == std::string::npos)
            return schema_error(text, "no result type");
        const std::string_view left(std::string_view(text).substr(0, eq));
        const std::string_view result = qv::text::trim_ascii(std::string_view(text).substr(eq + 3));
        std::vector<std::string_view> tokens = split_spaces(left);
        if (tokens.empty() || result.empty())
            return schema_error(text, "empty definition");
        std::string_view head = tokens.front();
        std::string name(head);
        std::uint32_t id = 0;
        if (const auto hash = head.find('#'); hash != std::string_view::npos) {
            name = std::string(head.substr(0, hash));
            const std::string_view hex = head.substr(hash + 1);
            const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
            // The pointer check refuses trailing characters that are not hex, and the length check
            // refuses more than 8 digits even when leading zeros would make the value fit 32 bits.
            if (ec != std::errc() || ptr != hex.data() + hex.size() || hex.empty() || hex.size() > 8)
                return schema_error(text, "bad id");
        } else {
            id = derived_id(text);
        }
        if (name == "vector") {
            // The generic vector: only its id is used; Vector<T> is built in.
            m_schema.m_vector_id = id;
            // This destroys `raw`, leaving `text` and `tokens` dangling, so nothing may use them
            // before the return. A repeated `vector` line skips the duplicate checks and the last
            // id wins.
            m_lines.pop_back();
            return ok_result();
        }
        // Both checks must precede the inserts, because emplace silently ignores an existing key.
        // Constructors and functions share one set of names and one set of ids.
        if (m_schema.m_by_name.contains(name))
            return schema_error(text, "second definition of " + name);
        if (const auto it = m_schema.m_by_id.find(id); it != m_schema.m_by_id.end())
            return schema_error(text, "id already used by " + it->second->name);

        Combinator& c = m_schema.m_combinators.emplace_back();
        c.name = std::move(name);
        c.id = id;
        c.is_function = functions;
        c.result_text = std::string(result);
        c.schema = &m_schema;
        // The key is a view of `c.name`, not of the local string moved from above. The name must
        // therefore not change while the map is in use.
        m_schema.m_by_name.emplace(c.name, &c);
        m_schema.m_by_id.emplace(c.id, &c);

        raw.combinator = &c;
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            const std::string_view token = tokens[i];
            if (token.starts_with('{')) {
                // {X:Type}: a type parameter.
                const auto colon = token.find(':');
                if (colon == std::string_view::npos || !token.ends_with('}'))
                    return schema_error(text, "bad type parameter");
                // For `{X:Type}` the colon is at 2, so one character from position 1 is taken:
                // `X`.
                raw.generics.emplace_back(token.substr(1, colon - 1));
                continue;
            }
            raw.param_tokens.push_back(token);
        }
        const bool builtin = std::any_of(
            std::begin(kBuiltins), std::end(kBuiltins), [&](const Builtin& b) { return b.name == result; });
        // Only constructors introduce a boxed type. A function whose boxed result no constructor
        // builds fails later, when that result is resolved. Constructors with the same result
        // share one entry.
        if (!functions && !builtin && is_boxed_name(result)) {
            if (m_schema.m_types_by_name.find(result) == m_schema.m_types_by_name.end()) {
                BoxedType& type = m_schema.m_types.emplace_back();
                type.name = std::string(result);
                m_schema.m_types_by_name.emplace(type.name, &type);
            }
        }
        return ok_result();
    }

    // Second pass over the fields, in schema order. Each Param is appended only once resolved, so
    // a flag condition can refer just to fields before it.
    Result<void> resolve_params(RawLine& raw)
    {
        Combinator& c = *raw.combinator;
        // Params point into raw.text: copy each name before the line can go.
        for (const std::string_view token : raw.param_tokens) {
            const auto colon = token.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return schema_error(raw.text, "bad field " + std::string(token));
            Param p;
            p.name = std::string(token.substr(0, colon));
            std::string_view type = token.substr(colon + 1);
            // `flags.3?int` splits into the field `flags`, bit 3 and the type `int`.
            if (const auto q = type.find('?'); q != std::string_view::npos) {
                // flags.N?T
                const std::string_view cond = type.substr(0, q);
                const auto dot = cond.find('.');
                if (dot == std::string_view::npos)
                    return schema_error(raw.text, "bad condition " + std::string(cond));
                const std::string_view flag_name = cond.substr(0, dot);
                const std::string_view bit_text = cond.substr(dot + 1);
                int bit = -1;
                // When no number can be read, `bit` stays -1 and the range check rejects it. The
                // range matches the 32 bits of a flags field.
                std::from_chars(bit_text.data(), bit_text.data() + bit_text.size(), bit);
                if (bit < 0 || bit > 31)
                    return schema_error(raw.text, "bad flag bit " + std::string(cond));
                for (std::size_t i = 0; i < c.params.size(); ++i) {
                    // The index is stored rather than a pointer, since `c.params` may reallocate
                    // as it grows. A field with the right name but another type does not count.
                    if (c.params[i].name == flag_name && c.params[i].type->kind == Kind::flags)
                        p.flag_param = static_cast<int>(i);
                }
                if (p.flag_param < 0)
                    return schema_error(raw.text, "no flags field " + std::string(flag_name));
                p.flag_bit = bit;
                type = type.substr(q + 1);
            }
            if (type.starts_with('!')) {
                const std::string_view generic = type.substr(1);
                if (std::find(raw.generics.begin(), raw.generics.end(), generic) == raw.generics.end())
                    return schema_error(raw.text, "unknown type parameter " + std::string(generic));
                TypeRef ref;
                ref.kind = Kind::function;
                // The text keeps its `!`, so the cache entry for `!X` cannot be mistaken for a
                // type named `X`. The 4 bytes below are the id of the wrapped function.
                ref.text = std::string(type);
                ref.min_size = 4;
                p.type = m_schema.intern(std::move(ref));
            } else {
                auto resolved = m_schema.resolve(type);
                if (!resolved.ok())
                    return schema_error(raw.text, resolved.error().message);
                p.type = resolved.value();
            }
            // `true` occupies no bytes, so without a flag bit its value could not be expressed.
            if (p.type->kind == Kind::true_flag && p.flag_param < 0)
                return schema_error(raw.text, "true outside a flag");
            c.params.push_back(std::move(p));
        }
        return ok_result();
    }

    Result<void> resolve_result(RawLine& raw)
    {
        Combinator& c = *raw.combinator;
        if (c.is_function &&
            std::find(raw.generics.begin(), raw.generics.end(), c.result_text) != raw.generics.end()) {
            // For `{X:Type} ... = X` there is no type to resolve: `result` stays null, and
            // answer_type reads this flag before using it.
            c.generic_result = true;
            return ok_result();
        }
        auto resolved = m_schema.resolve(c.result_text);
        if (!resolved.ok())
            return schema_error(raw.text, resolved.error().message);
        c.result = resolved.value();
        if (!c.is_function && c.result->kind == Kind::boxed) {
            // The lookup tables hand out const pointers, but the object itself lives in the
            // non-const m_types, so writing through the cast is legal. Each definition passes here
            // once, so a constructor is listed once, in schema order.
            auto* type = const_cast<BoxedType*>(c.result->boxed);
            type->constructors.push_back(&c);
        }
        return ok_result();
    }

    void compute_sizes()
    {
        // Bare types take the sum of their fields, known once every field is resolved.
        for (TypeRef& ref : m_schema.m_refs) {
            // Needed because a bare type interned while fields were still being resolved may have
            // been measured with some or none of them.
            if (ref.kind == Kind::bare)
                ref.min_size = bare_size(*ref.bare);
        }
    }

    Schema& m_schema;
    // A deque, so appending a line leaves the views into earlier ones valid.
    std::deque<RawLine> m_lines;
};

// All texts feed one builder before finish, so they may refer to each other. The schema is on the
// heap from the start: combinators and type references store its address, which stays the same
// when the unique_ptr is returned.
Result<std::unique_ptr<Schema>> Schema::parse(const std::vector<std::string_view>& texts)
{
    std::unique_ptr<Schema> schema(new Schema());
    Builder builder(*schema);
    bool first = true;
    for (const std::string_view text : texts) {
        QV_TRY_VOID(builder.read_text(text, first));
        first = false;
    }
    QV_TRY_VOID(builder.finish());
    return schema;
}

// Null for an unknown name. The result may be a constructor or a function; callers that need one
// kind must check is_function.
const Combinator* Schema::find(std::string_view name) const
{
    const auto it = m_by_name.find(name);
    return it == m_by_name.end() ? nullptr : it->second;
}

const Combinator* Schema::find(std::uint32_t id) const
{
    const auto it = m_by_id.find(id);
    return it == m_by_id.end() ? nullptr : it->second;
}

// Knows just the boxed types that some constructor builds; built-ins such as `Bool` give null.
const BoxedType* Schema::find_type(std::string_view name) const
{
    const auto it = m_types_by_name.find(name);
    return it == m_types_by_name.end() ? nullptr : it->second;
}

namespace {
// One mutex shared by all schemas, guarding the type tables that const lookups still extend after
// parsing.
std::mutex& refs_mutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

// Keeps one TypeRef per spelling and returns the stored one if it exists. It takes no lock: the
// caller either holds refs_mutex or is still building the schema.
const TypeRef* Schema::intern(TypeRef ref) const
{
    const auto it = m_refs_by_text.find(ref.text);
    if (it != m_refs_by_text.end())
        return it->second;
    ref.schema = this;
    const TypeRef* stored = &m_refs.emplace_back(std::move(ref));
    // `ref` has been moved from, so the key is copied from the stored element.
    m_refs_by_text.emplace(stored->text, stored);
    return stored;
}

// Tries the cache, built-ins, vectors, `%Type`, boxed names and finally bare constructors. It
// calls itself for vector elements, so it must not lock the non-recursive mutex; type() does that.
// Failures are not cached.
Result<const TypeRef*> Schema::resolve(std::string_view text) const
{
    text = qv::text::trim_ascii(text);
    // Only outer spaces are trimmed, so `Vector<long>` and `Vector< long >` get separate entries.
    // Different pointers do not prove different types.
    if (const auto it = m_refs_by_text.find(std::string(text)); it != m_refs_by_text.end())
        return it->second;
    TypeRef ref;
    ref.text = std::string(text);
    for (const Builtin& b : kBuiltins) {
        if (text == b.name) {
            ref.kind = b.kind;
            ref.min_size = b.min_size;
            return intern(std::move(ref));
        }
    }
    const bool boxed_vector = text.starts_with("Vector<");
    if ((boxed_vector || text.starts_with("vector<")) && text.ends_with('>')) {
        // Drops the 7 characters of the prefix and the final `>`: `Vector<long>` has 12, so 4
        // remain, `long`. Nested vectors lose one layer per call.
        QV_TRY(const TypeRef* element, resolve(text.substr(7, text.size() - 8)));
        if (element->kind == Kind::true_flag || element->kind == Kind::flags)
            return Error(ErrorCode::invalid_argument, "vector of " + element->text);
        ref.kind = boxed_vector ? Kind::vector : Kind::bare_vector;
        ref.element = element;
        // An empty boxed vector is an id and a count, 8 bytes; a bare one is the count alone.
        ref.min_size = boxed_vector ? 8 : 4;
        return intern(std::move(ref));
    }
    if (text.starts_with('%')) {
        const BoxedType* type = find_type(text.substr(1));
        if (type == nullptr)
            return Error(ErrorCode::invalid_argument, "unknown type " + std::string(text));
        // The constructors are registered once results are resolved: look for the one that builds it.
        const Combinator* only = nullptr;
        for (const Combinator& c : m_combinators) {
            if (!c.is_function && c.result_text == type->name) {
                // A bare value carries no id, so with two candidates a reader could not tell which
                // one follows.
                if (only != nullptr)
                    return Error(ErrorCode::invalid_argument,
                                 std::string(text) + " has several constructors");
                only = &c;
            }
        }
        if (only == nullptr)
            return Error(ErrorCode::invalid_argument, std::string(text) + " has no constructor");
        ref.kind = Kind::bare;
        ref.bare = only;
        // During parsing this may be too low and compute_sizes corrects it; afterwards the fields
        // are complete and the value is final.
        ref.min_size = bare_size(*only);
        return intern(std::move(ref));
    }
    if (is_boxed_name(text)) {
        const BoxedType* type = find_type(text);
        if (type == nullptr)
            return Error(ErrorCode::invalid_argument, "unknown type " + std::string(text));
        ref.kind = Kind::boxed;
        ref.boxed = type;
        // Just the constructor id, since a constructor may have no fields.
        ref.min_size = 4;
        return intern(std::move(ref));
    }
    const Combinator* c = find(text);
    // What remains must be a constructor's own name; a function cannot serve as a bare type.
    if (c == nullptr || c->is_function)
        return Error(ErrorCode::invalid_argument, "unknown type " + std::string(text));
    ref.kind = Kind::bare;
    ref.bare = c;
    ref.min_size = bare_size(*c);
    return intern(std::move(ref));
}

Result<const TypeRef*> Schema::type(std::string_view text) const
{
    // Even a const lookup may add entries, so the lock spans the whole resolve. The returned
    // pointer stays usable after unlocking because stored references do not move.
    const std::lock_guard lock(refs_mutex());
    QV_TRY(const TypeRef* ref, resolve(text));
    if (ref->kind == Kind::true_flag || ref->kind == Kind::flags)
        return Error(ErrorCode::invalid_argument, "not a value type: " + std::string(text));
    return ref;
}

// Unlike the lookups that return null or a Result, this throws on an unknown name.
Object Schema::make(std::string_view name) const
{
    const Combinator* c = find(name);
    if (c == nullptr)
        throw AccessError("no TL combinator named " + std::string(name));
    return Object(*c);
}

// Follows generic wrappers inward until a function with a fixed result is reached. A wrapper
// around a plain query takes two turns: the first steps into the query, the second returns its
// result type.
Result<const TypeRef*> Schema::answer_type(const Object& call) const
{
    const Object* current = &call;
    // Sixteen objects are examined at most, so up to 15 wrappers around a plain query succeed.
    for (int hops = 0; hops < 16; ++hops) {
        const Combinator& c = current->combinator();
        if (!c.is_function)
            return Error(ErrorCode::invalid_argument, c.name + " is not a function");
        if (!c.generic_result)
            return c.result;
        // The wrapped query is the field of type !X.
        const Object* inner = nullptr;
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            // Fields are indexed in step with the params. The is_object test keeps a wrapper whose
            // query has not been set from being read as an object; it ends in the error below.
            if (c.params[i].type->kind == Kind::function && current->fields()[i].is_object())
                inner = &current->fields()[i].as_object();
        }
        if (inner == nullptr)
            return Error(ErrorCode::invalid_argument, c.name + " wraps no query");
        current = inner;
    }
    return Error(ErrorCode::invalid_argument, "query wrapped too deeply");
}

} // namespace qv::mtproto::tl
