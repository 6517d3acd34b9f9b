#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_token.h"

struct zip;

// Reading a backup archive: its members, each checked against its CRC while it is extracted.
namespace qv::backup {

struct ZipMember
{
    std::uint64_t index = 0;
    std::string name; // as stored (may hold backslashes, drive letters, ..)
    std::uint64_t size = 0;
    bool directory = false;
    bool symlink = false; // a Unix symbolic-link entry
};

/// Thread: one owner.
class ZipReader final
{
public:
    /// Opens and checks the archive's structure (consistency of the headers).
    [[nodiscard]] static Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& file);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    [[nodiscard]] const std::vector<ZipMember>& members() const { return m_members; }

    /// Streams member `index` into a new file (0600; an existing file is an error); a size or CRC that
    /// does not match is an error (corrupt) and the partial file is removed.
    [[nodiscard]] Result<void>
    extract(std::uint64_t index, const std::filesystem::path& target, const StopToken& stop = {}) const;
    /// Reads the whole member (CRC checked), at most `limit` bytes, else an error.
    [[nodiscard]] Result<std::string> read(std::uint64_t index, std::uint64_t limit) const;
    /// Reads the member to its end, checking its CRC, without writing it.
    [[nodiscard]] Result<void> verify(std::uint64_t index, const StopToken& stop = {}) const;

private:
    ZipReader() = default;
    template <class F> Result<void> stream(std::uint64_t index, const StopToken& stop, F&& f) const;

    ::zip* m_zip = nullptr;
    std::vector<ZipMember> m_members;
};

} // namespace qv::backup
