#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

// qv-fake-drive: a loopback stand-in for Google's OAuth 2.0 endpoints for installed apps (PKCE S256, a
// loopback redirect) and for the Drive v3 calls of the backups (files list/create/get/media with Range,
// about, resumable uploads). Its folder holds settings.json (read at each request), files.json (what a
// test inspects), the blobs, and requests.jsonl with every request, secret values masked.
namespace qv::test {

class FakeDrive final
{
public:
    FakeDrive(std::filesystem::path dir, int token_ttl_seconds = 3600);
    ~FakeDrive();
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// "http://127.0.0.1:<port>".
    [[nodiscard]] std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

/// Writes settings.json: quota_limit, quota_usage, chunk_delay_ms, drop_after, hide_size (-1: unchanged).
void fake_drive_set(const std::filesystem::path& dir, const std::string& key, std::int64_t value);

/// files.json's text (a JSON list with id, name, size, parents, modifiedTime, trashed).
[[nodiscard]] std::string fake_drive_files(const std::filesystem::path& dir);

} // namespace qv::test
