/*
 * Builds, moves, slices and unwraps byte views that pair a shared owner with a pointer and a
 * length. Slices keep the whole owner alive, and m_vector remembers an owned buffer so that
 * into_vector can move it out.
 */
#include "base/shared_bytes.h"

#include <algorithm>
#include <utility>

namespace qv {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes)
{
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    // The vector lives on the heap, so these pointers stay valid when owned moves into m_owner.
    m_data = owned->data();
    m_size = owned->size();
    m_vector = owned.get();
    m_owner = std::move(owned);
}

SharedBytes::SharedBytes(std::shared_ptr<const void> owner,
                         std::span<const std::uint8_t> bytes,
                         std::optional<FilePosition> file)
    : m_owner(std::move(owner))
    , m_data(bytes.data())
    , m_size(bytes.size())
    , m_file(file)
{}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept
{
    if (this != &other) {
        m_owner = std::move(other.m_owner);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_file = std::exchange(other.m_file, std::nullopt);
        m_vector = std::exchange(other.m_vector, nullptr);
    }
    return *this;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t size) const
{
    // Clamping first avoids underflow in m_size - from: of 10 bytes, slice(8, 5) gives 2 and
    // slice(20, 5) none.
    const auto from = std::min(offset, m_size);
    SharedBytes out = *this;
    out.m_data = m_data + from;
    out.m_size = std::min(size, m_size - from);
    // The file offset must advance with m_data, as both name the same first byte.
    if (out.m_file)
        out.m_file->offset += static_cast<std::int64_t>(from);
    return out;
}

std::vector<std::uint8_t> SharedBytes::into_vector() &&
{
    std::vector<std::uint8_t> out;
    // Nobody else can see the buffer: it was made non-const by the constructor above, so moving is sound.
    if (m_vector && m_owner.use_count() == 1 && m_data == m_vector->data() && m_size == m_vector->size())
        out = std::move(*const_cast<std::vector<std::uint8_t>*>(m_vector));
    else
        out.assign(begin(), end());
    *this = SharedBytes();
    return out;
}

bool operator==(const SharedBytes& a, std::span<const std::uint8_t> b)
{
    // Sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace qv
