/*
 * Builds an object of a named constructor from the built-in layer and walks its parameters to fill
 * the unconditional plain fields, which leaves the caller just the rest to set before writing it.
 */
#include "mtproto/tl/blank.h"

#include "mtproto/tl/layer.h"
#include "mtproto/tl/schema.h"

namespace qv::mtproto::tl {

Object blank(std::string_view name)
{
    Object o = layer().make(name);
    const auto& params = o.combinator().params;
    for (const auto& param : params) {
        // An optional field stays unset: flags are computed from the fields present, so a zero
        // here would put it on the wire.
        if (param.flag_param >= 0)
            continue;
        switch (param.type->kind) {
        case TypeRef::Kind::int32:
            o.set(param.name, std::int32_t{0});
            break;
        case TypeRef::Kind::int64:
            o.set(param.name, std::int64_t{0});
            break;
        case TypeRef::Kind::float64:
            o.set(param.name, 0.0);
            break;
        case TypeRef::Kind::string:
        case TypeRef::Kind::bytes:
            o.set(param.name, std::string());
            break;
        case TypeRef::Kind::boolean:
            o.set(param.name, false);
            break;
        case TypeRef::Kind::vector:
        case TypeRef::Kind::bare_vector:
            o.set(param.name, List{});
            break;
        default:
            break; // flags are computed; objects are the caller's
        }
    }
    return o;
}

} // namespace qv::mtproto::tl
