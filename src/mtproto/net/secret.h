#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::mtproto::net {

/// Bytes that must not outlive their use: auth keys, temp keys, DH exponents, password hashes.
/// The buffer is wiped when the value is destroyed, reassigned or moved from. There is deliberately no
/// stream or format support, so a secret cannot end up in a log line by accident.
class Secret final
{
public:
    Secret() = default;
    explicit Secret(std::string bytes);
    explicit Secret(std::string_view bytes);
    explicit Secret(std::size_t size); // zero bytes
    Secret(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    [[nodiscard]] std::string_view view() const { return m_bytes; }

    [[nodiscard]] char* data() { return m_bytes.data(); }

    [[nodiscard]] const char* data() const { return m_bytes.data(); }

    [[nodiscard]] const unsigned char* bytes() const
    {
        return reinterpret_cast<const unsigned char*>(m_bytes.data());
    }

    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }

    [[nodiscard]] bool empty() const { return m_bytes.empty(); }

    /// Bytes [offset, offset + count).
    [[nodiscard]] std::string_view sub(std::size_t offset, std::size_t count) const
    {
        return view().substr(offset, count);
    }

    void append(std::string_view more);
    void wipe();

    /// Constant-time comparison.
    friend bool operator==(const Secret& a, const Secret& b);

private:
    std::string m_bytes;
};

/// Wipes a scratch buffer that held secret bytes.
void wipe(std::string& scratch);

} // namespace qv::mtproto::net
