#include "mtproto/net/secret.h"

#include <openssl/crypto.h>

#include "base/crypto/digest.h"

namespace qv::mtproto::net {

Secret::Secret(std::string bytes)
    : m_bytes(std::move(bytes))
{}

Secret::Secret(std::string_view bytes)
    : m_bytes(bytes)
{}

Secret::Secret(std::size_t size)
    : m_bytes(size, '\0')
{}

Secret::Secret(const Secret& other)
    : m_bytes(other.m_bytes)
{}

Secret::Secret(Secret&& other) noexcept
{
    // A swap leaves the moved-from buffer (even a short in-object one) with our empty bytes, then it is
    // wiped.
    m_bytes.swap(other.m_bytes);
    other.wipe();
}

Secret& Secret::operator=(const Secret& other)
{
    if (this != &other) {
        wipe();
        m_bytes = other.m_bytes;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes.swap(other.m_bytes);
        other.wipe();
    }
    return *this;
}

Secret::~Secret()
{
    wipe();
}

void Secret::append(std::string_view more)
{
    // Growing may move the bytes: build the new value first and wipe the old buffer ourselves.
    std::string grown;
    grown.reserve(m_bytes.size() + more.size());
    grown.append(m_bytes).append(more);
    wipe();
    m_bytes.swap(grown);
}

void Secret::wipe()
{
    net::wipe(m_bytes);
}

bool operator==(const Secret& a, const Secret& b)
{
    return crypto::constant_time_equal(a.view(), b.view());
}

void wipe(std::string& scratch)
{
    // Up to the capacity: bytes past the size may still hold an earlier, longer value.
    scratch.resize(scratch.capacity());
    if (!scratch.empty())
        OPENSSL_cleanse(scratch.data(), scratch.size());
    scratch.clear();
}

} // namespace qv::mtproto::net
