#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backup/archive/byte_sink.h"
#include "base/result.h"

// A Fernet token produced and checked as the bytes flow, so that neither side holds a whole archive.
namespace qv::backup {

/// Encrypts everything written into one Fernet token (URL-safe base64, padded) on `out`; the token equals
/// Fernet::encrypt_at for the same time and IV. finish() writes the tail and finishes `out`.
class FernetWriter final : public ByteSink
{
public:
    /// The key must be a valid Fernet key text; an empty `iv` draws a random one.
    [[nodiscard]] static Result<std::unique_ptr<FernetWriter>>
    create(ByteSink& out, std::string_view key_text, std::uint64_t timestamp, std::string iv = {});
    ~FernetWriter() override;

    Result<void> write(std::string_view bytes) override;
    Result<void> finish() override;

private:
    struct State;
    explicit FernetWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

/// Checks `key_text` as a Fernet key without keeping it.
[[nodiscard]] Result<void> check_fernet_key(std::string_view key_text);

/// Decrypts the token in `token_file` into `out`: a first pass verifies the HMAC over the whole token and
/// writes nothing; the second decrypts, checking the HMAC again. A forged, cut or altered token is a crypto
/// error before any plaintext reaches `out`. `out` is finished on success.
[[nodiscard]] Result<void>
decrypt_fernet_file(const std::filesystem::path& token_file, std::string_view key_text, ByteSink& out);

} // namespace qv::backup
