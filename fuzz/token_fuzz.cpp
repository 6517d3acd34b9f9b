// The token decoders face text from URLs and the index: any input is an error or a value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/assert.h"
#include "base/crypto/base64.h"
#include "base/crypto/fernet.h"
#include "storage/formats/multipart_group.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto fields = qv::storage::decode_token_identity(input); fields.ok()) {
        // A token that decodes re-encodes to a token that decodes to the same fields.
        const auto& f = fields.value();
        auto again = qv::storage::decode_token_identity(
            qv::storage::encode_token(f.parent_id, f.base_name, f.identity));
        QV_ASSERT(again.ok() && again.value().base_name == f.base_name &&
                  again.value().parent_id == f.parent_id);
    }

    for (auto padding : {qv::crypto::Base64Padding::required,
                         qv::crypto::Base64Padding::omitted,
                         qv::crypto::Base64Padding::optional}) {
        if (auto bytes = qv::crypto::base64url_decode(input, padding); bytes.ok()) {
            // Strict decoding accepts only canonical text, so it round-trips exactly.
            const bool padded = input.find('=') != std::string_view::npos || input.size() % 4 == 0;
            QV_ASSERT(qv::crypto::base64url_encode(bytes.value(), padded) == input ||
                      padding == qv::crypto::Base64Padding::optional);
        }
    }

    static const qv::crypto::Fernet cipher =
        qv::crypto::Fernet::from_key("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=").value();
    (void)cipher.decrypt(input);
    (void)cipher.decrypt_at(input, std::chrono::seconds(60), 499162800);
    return 0;
}
