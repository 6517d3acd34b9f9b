// Vectors behind gzip_packed, where a few bytes on the wire unpack into many elements: the fuzzer's bytes
// are a vector's body (count and elements), packed and read as the vectors Telegram answers with, within
// the allowance of the small packet that carries them. Nothing may crash, leak or grow past the bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

using namespace qv::mtproto::tl;

constexpr const char* kTypes[] = {
    "Vector<long>",
    "Vector<int>",
    "Vector<User>",
    "Vector<InputUser>",
    "Vector<Vector<int>>",
    "Vector<MessageEntity>",
    "Vector<Bool>",
    "Object",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const Schema& schema = layer();
    const TypeRef& type = *schema.type(kTypes[data[0] % std::size(kTypes)]).value();
    // The second byte repeats the body, so short inputs can claim large vectors.
    const std::string unit(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string body;
    const std::uint32_t vector_id = schema.vector_id();
    body.append(reinterpret_cast<const char*>(&vector_id), 4);
    for (int i = 0; i <= data[1] % 64; ++i)
        body += unit;
    Object gz = schema.make("gzip_packed");
    gz.set("packed_data", Bytes(gzip(body, 9).value()));
    auto packet = serialize(gz);
    if (!packet.ok())
        return 0;
    auto buffer = std::make_shared<const std::string>(std::move(packet).value());
    (void)parse(schema, type, buffer);
    return 0;
}
