#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

// Where an archive's bytes go: a file, or an encryption stage in front of one.
namespace qv::backup {

class ByteSink
{
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
    /// Flushes what is buffered and makes it durable; no write may follow.
    [[nodiscard]] virtual Result<void> finish() = 0;
};

/// A new file (created exclusively, never through a link, 0600), written in order and fsynced by finish().
/// The file stays when the sink is destroyed: its owner names and removes it.
class FileSink final : public ByteSink
{
public:
    [[nodiscard]] static Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& file);
    ~FileSink() override;

    Result<void> write(std::string_view bytes) override;
    Result<void> finish() override;

    [[nodiscard]] std::uint64_t written() const { return m_written; }

private:
    explicit FileSink(int fd, std::filesystem::path file);

    int m_fd;
    std::filesystem::path m_file;
    std::uint64_t m_written = 0;
};

/// Renames without replacing (already_exists when the name is taken), then syncs the folder.
[[nodiscard]] Result<void> rename_archive(const std::filesystem::path& from, const std::filesystem::path& to);

namespace testing {
/// Fault injection: the n-th (0-based) write, fsync or rename of the archive files fails; -1 turns it off.
/// Returns how many such steps ran since the last call. Process-wide, not thread-safe.
int fail_archive_step(int n);
/// The n-th (0-based) such step kills this process (SIGKILL) instead; -1 turns it off.
void kill_at_archive_step(int n);
} // namespace testing

namespace detail {
/// True when the next counted step is the one set to fail.
[[nodiscard]] bool archive_step_fails();
} // namespace detail

} // namespace qv::backup
