#pragma once

#include "base/result.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/value.h"

namespace qv::mtproto::tl {

/// A value of one schema (an API layer) as the same value of another: objects go by their constructor's
/// name and fields by theirs. A field the target lacks is dropped; one it adds is absent when optional and
/// neutral when not (0, "", false, an empty vector, the empty or first constructor of its type). A
/// constructor the target lacks becomes the target type's stand-in for what it cannot show (its
/// `…Unsupported` or `…Empty` constructor), or an error naming it when the type has none.
/// `type` belongs to the target schema.
[[nodiscard]] Result<Value> translate(const Value& value, const TypeRef& type);

/// An object (a call, or a constructor where Object is expected) in `schema`, by its name.
[[nodiscard]] Result<Object> translate(const Object& object, const Schema& schema);

} // namespace qv::mtproto::tl
