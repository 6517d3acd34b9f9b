// The TL parser must take any bytes as any expected type without a crash, a leak or a huge allocation; what
// it reads must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/assert.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

// The answers the client reads most, and the open kinds: any object, a call, vectors and bare values.
constexpr const char* kTypes[] = {
    "Object",
    "messages.Messages",
    "upload.File",
    "Updates",
    "Vector<long>",
    "Vector<User>",
    "RichText",
    "Bool",
    "ResPQ",
    "Server_DH_inner_data",
    "MessageContainer",
    "%Envelope",
    "Config",
    "updates.ChannelDifference",
    "Vector<Vector<int>>",
    "account.Password",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    using namespace qv::mtproto::tl;
    const Schema& schema = layer();
    const TypeRef& type = *schema.type(kTypes[data[0] % std::size(kTypes)]).value();
    auto input = std::make_shared<const std::string>(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto parsed = parse(schema, type, input);
    if (!parsed.ok())
        return 0;
    std::string first;
    QV_ASSERT(write(first, parsed.value(), type).ok());
    const auto again = parse(schema, type, std::make_shared<const std::string>(first));
    QV_ASSERT(again.ok());
    std::string second;
    QV_ASSERT(write(second, again.value(), type).ok());
    QV_ASSERT(first == second);
    return 0;
}
