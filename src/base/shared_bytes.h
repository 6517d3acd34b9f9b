#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qv {

/// Immutable bytes that every holder shares without a copy: owned memory, or a window of a file that is
/// mapped read-only. A file window also says where its bytes lie in the file, so a sender can hand the
/// file itself to the kernel (sendfile) and copy nothing.
class SharedBytes final
{
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    /// Where the first byte of a window lies in a file; `fd` stays open while the window's owner lives.
    struct FilePosition
    {
        int fd = -1;
        std::int64_t offset = 0;
    };

    SharedBytes() = default;
    SharedBytes(const SharedBytes&) = default;
    SharedBytes& operator=(const SharedBytes&) = default;

    /// A moved-from value is empty, never a view on bytes it no longer keeps.
    SharedBytes(SharedBytes&& other) noexcept { *this = std::move(other); }

    SharedBytes& operator=(SharedBytes&& other) noexcept;
    ~SharedBytes() = default;

    /// Takes `bytes` over.
    explicit SharedBytes(std::vector<std::uint8_t> bytes);

    /// Bytes that stay valid (and, with `file`, open at that position) while `owner` lives.
    SharedBytes(std::shared_ptr<const void> owner,
                std::span<const std::uint8_t> bytes,
                std::optional<FilePosition> file = std::nullopt);

    [[nodiscard]] const std::uint8_t* data() const { return m_data; }

    [[nodiscard]] std::size_t size() const { return m_size; }

    [[nodiscard]] bool empty() const { return m_size == 0; }

    [[nodiscard]] std::span<const std::uint8_t> span() const { return {m_data, m_size}; }

    [[nodiscard]] const_iterator begin() const { return m_data; }

    [[nodiscard]] const_iterator end() const { return m_data + m_size; }

    /// The file position of data() for a file window; none for memory.
    [[nodiscard]] const std::optional<FilePosition>& file() const { return m_file; }

    [[nodiscard]] const std::shared_ptr<const void>& owner() const { return m_owner; }

    /// The window [offset, offset + size) of these bytes, clamped to them; shares the owner.
    [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t size) const;

    /// A copy of the bytes.
    [[nodiscard]] std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

    /// The bytes as a vector: moved out when this is the only holder of a whole owned buffer (an answer
    /// handed on), else copied. Leaves this empty.
    [[nodiscard]] std::vector<std::uint8_t> into_vector() &&;

    friend bool operator==(const SharedBytes& a, std::span<const std::uint8_t> b);

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a == b.span(); }

    friend bool operator==(const SharedBytes& a, const std::vector<std::uint8_t>& b)
    {
        return a == std::span<const std::uint8_t>(b);
    }

private:
    std::shared_ptr<const void> m_owner;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::optional<FilePosition> m_file;
    const std::vector<std::uint8_t>* m_vector = nullptr; // the owner, when it is a buffer of our own
};

} // namespace qv
