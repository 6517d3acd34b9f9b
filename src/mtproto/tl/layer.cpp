#include "mtproto/tl/layer.h"

#include <cstdio>
#include <cstdlib>

#include "mtproto/tl/embedded_schema.h"

namespace qv::mtproto::tl {

const Schema& layer()
{
    static const std::unique_ptr<Schema> schema = [] {
        auto parsed = Schema::parse({embedded::kApiTl, embedded::kMtprotoTl, embedded::kCoreTl});
        if (!parsed.ok()) {
            // The files are part of the build: a schema that does not parse is a broken build.
            std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
            std::abort();
        }
        return std::move(parsed).value();
    }();
    return *schema;
}

} // namespace qv::mtproto::tl
