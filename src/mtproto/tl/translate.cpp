#include "mtproto/tl/translate.h"

#include <limits>

#include <fmt/format.h>

namespace qv::mtproto::tl {

namespace {

using Kind = TypeRef::Kind;

// Stand-ins deeper than this are cut short: a type whose only constructors hold one another would recurse.
constexpr int kMaxDepth = 64;

Error translate_error(std::string message)
{
    return Error(ErrorCode::invalid_argument, "TL: " + std::move(message));
}

Result<Value> value_of(const Value& value, const TypeRef& type, int depth);
Result<Object> object_of(const Object& source, const Combinator& target, int depth);
Result<Value> neutral(const TypeRef& type, int depth);

/// The constructor of `type` that shows what another layer's constructor cannot be shown as.
const Combinator* stand_in(const BoxedType& type)
{
    for (const char* suffix : {"Unsupported", "Empty"}) {
        for (const Combinator* c : type.constructors) {
            if (c->name.ends_with(suffix))
                return c;
        }
    }
    return nullptr;
}

/// An object of `c` with every plain field neutral.
Result<Object> neutral_object(const Combinator& c, int depth)
{
    Object out(c);
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.type->kind == Kind::flags) {
            out.fields()[i] = Value(std::int32_t{0});
        } else if (p.flag_param < 0) {
            QV_TRY(Value v, neutral(*p.type, depth + 1));
            out.fields()[i] = std::move(v);
        }
    }
    return out;
}

Result<Value> neutral(const TypeRef& type, int depth)
{
    if (depth > kMaxDepth)
        return translate_error("no neutral value of " + type.text);
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        return Value(std::int32_t{0});
    case Kind::int64:
        return Value(std::int64_t{0});
    case Kind::float64:
        return Value(0.0);
    case Kind::int128:
        return Value(Int128{});
    case Kind::int256:
        return Value(Int256{});
    case Kind::string:
    case Kind::bytes:
        return Value(Bytes(std::string()));
    case Kind::boolean:
    case Kind::true_flag:
        return Value(false);
    case Kind::vector:
    case Kind::bare_vector:
        return Value(List{});
    case Kind::bare: {
        QV_TRY(Object o, neutral_object(*type.bare, depth));
        return Value(std::move(o));
    }
    case Kind::boxed: {
        const Combinator* c = stand_in(*type.boxed);
        if (!c && !type.boxed->constructors.empty())
            c = type.boxed->constructors.front();
        if (!c)
            break;
        QV_TRY(Object o, neutral_object(*c, depth));
        return Value(std::move(o));
    }
    case Kind::any_object:
    case Kind::function:
        break;
    }
    return translate_error("no neutral value of " + type.text);
}

/// The target constructor for a source object where `type` is expected: the same name, else the type's
/// stand-in.
Result<const Combinator*> constructor_for(const Object& source, const TypeRef& type)
{
    const Schema& schema = *type.schema;
    const Combinator* c = schema.find(source.name());
    switch (type.kind) {
    case Kind::boxed:
        if (c && !c->is_function && c->result && c->result->boxed == type.boxed)
            return c;
        if (const Combinator* s = stand_in(*type.boxed))
            return s;
        break;
    case Kind::bare:
        return type.bare;
    case Kind::function:
        if (c && c->is_function)
            return c;
        break;
    default:
        if (c)
            return c;
        break;
    }
    return translate_error(fmt::format("{} has no counterpart as a {}", source.name(), type.text));
}

Result<Value> value_of(const Value& value, const TypeRef& type, int depth)
{
    if (depth > kMaxDepth)
        return translate_error("values nest too deep to translate");
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        if (value.is_int())
            return value;
        if (value.is_long() && value.as_long() >= std::numeric_limits<std::int32_t>::min() &&
            value.as_long() <= std::numeric_limits<std::int32_t>::max())
            return Value(static_cast<std::int32_t>(value.as_long()));
        break;
    case Kind::int64:
        if (value.is_long())
            return value;
        if (value.is_int())
            return Value(static_cast<std::int64_t>(value.as_int()));
        break;
    case Kind::float64:
        if (value.is_double())
            return value;
        break;
    case Kind::int128:
        if (value.is_int128())
            return value;
        break;
    case Kind::int256:
        if (value.is_int256())
            return value;
        break;
    case Kind::string:
    case Kind::bytes:
        if (value.is_bytes())
            return value;
        break;
    case Kind::boolean:
    case Kind::true_flag:
        if (value.is_bool())
            return value;
        break;
    case Kind::vector:
    case Kind::bare_vector:
        if (value.is_list()) {
            List out;
            out.reserve(value.as_list().size());
            for (const Value& item : value.as_list()) {
                QV_TRY(Value v, value_of(item, *type.element, depth + 1));
                out.push_back(std::move(v));
            }
            return Value(std::move(out));
        }
        break;
    case Kind::boxed:
    case Kind::bare:
    case Kind::any_object:
    case Kind::function:
        if (value.is_object()) {
            QV_TRY(const Combinator* c, constructor_for(value.as_object(), type));
            QV_TRY(Object o, object_of(value.as_object(), *c, depth + 1));
            return Value(std::move(o));
        }
        break;
    }
    return translate_error("a value of another kind where " + type.text + " is expected");
}

Result<Object> object_of(const Object& source, const Combinator& target, int depth)
{
    if (source.combinator().name != target.name)
        return neutral_object(target, depth); // a stand-in carries nothing of what it stands for
    Object out(target);
    const auto& from = source.combinator().params;
    for (std::size_t i = 0; i < target.params.size(); ++i) {
        const Param& p = target.params[i];
        if (p.type->kind == Kind::flags) {
            out.fields()[i] = Value(std::int32_t{0}); // computed from the fields when written
            continue;
        }
        const Value* given = nullptr;
        for (std::size_t j = 0; j < from.size(); ++j) {
            if (from[j].name == p.name) {
                given = &source.fields()[j];
                break;
            }
        }
        if (given && !given->empty()) {
            auto v = value_of(*given, *p.type, depth);
            if (v.ok()) {
                out.fields()[i] = std::move(v).value();
                continue;
            }
            if (p.flag_param < 0 && !(p.type->kind == Kind::true_flag))
                return v.error(); // a field both layers require, in shapes they do not share
        }
        if (p.flag_param < 0) {
            QV_TRY(Value v, neutral(*p.type, depth));
            out.fields()[i] = std::move(v);
        }
    }
    return out;
}

} // namespace

Result<Value> translate(const Value& value, const TypeRef& type)
{
    return value_of(value, type, 0);
}

Result<Object> translate(const Object& object, const Schema& schema)
{
    const Combinator* c = schema.find(object.name());
    if (!c)
        return translate_error(std::string(object.name()) + " is not in the layer");
    return object_of(object, *c, 0);
}

} // namespace qv::mtproto::tl
