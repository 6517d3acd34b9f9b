#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/byte_sink.h"
#include "base/result.h"
#include "base/stop_token.h"

// A ZIP64 archive written front to back (sizes in data descriptors), so it can stream through an
// encryption stage into a file that is never seeked.
namespace qv::backup {

/// Every member Deflate level 1, names UTF-8, mode 0600. Thread: one owner.
class ZipWriter final
{
public:
    explicit ZipWriter(ByteSink& out);

    /// Streams a file in; returns the bytes stored (its uncompressed size).
    [[nodiscard]] Result<std::uint64_t>
    add_file(const std::string& name, const std::filesystem::path& source, const StopToken& stop = {});
    [[nodiscard]] Result<void> add_bytes(const std::string& name, std::string_view bytes);
    /// Writes the central directory and finishes the sink.
    [[nodiscard]] Result<void> close();

    [[nodiscard]] std::uint64_t offset() const { return m_offset; }

private:
    struct Entry
    {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t header_offset = 0;
        bool zip64 = false;
    };

    [[nodiscard]] Result<void> put(std::string_view bytes);
    [[nodiscard]] Result<void> begin_entry(Entry& entry, bool zip64);
    [[nodiscard]] Result<void> end_entry(Entry& entry);

    ByteSink& m_out;
    std::uint64_t m_offset = 0;
    std::vector<Entry> m_entries;
    std::uint16_t m_dos_time = 0;
    std::uint16_t m_dos_date = 0;
};

} // namespace qv::backup
