// Vectors behind gzip_packed, where a few bytes on the wire unpack into many elements: the fuzzer's bytes
// are a vector's body (count and elements), packed and read as the vectors Telegram answers with, within
// the allowance of the small packet that carries them. Nothing may crash, leak or grow past the bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <zlib.h>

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

std::string gzip(const std::string& data)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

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
    gz.set("packed_data", Bytes(gzip(body)));
    auto packet = serialize(gz);
    if (!packet.ok())
        return 0;
    auto buffer = std::make_shared<const std::string>(std::move(packet).value());
    (void)parse(schema, type, buffer);
    return 0;
}
