/*
 * Frees disk space at start by emptying two cache folders when the space left is below a
 * threshold. The caller gets the threshold from startup_free_threshold and passes it to
 * run_startup_disk_guard, which measures through the probe, cleans with empty_folder and measures
 * again. Failures go to the boot log and the report; they do not stop the start.
 */
#include "launcher/disk_guard.h"

#include <charconv>
#include <system_error>

#include <sys/statvfs.h>

#include "base/text/bool_text.h"
#include "launcher/boot_log.h"

namespace qv::launcher {

namespace fs = std::filesystem;

namespace {

/// Deletes every entry inside `dir`, keeping `dir`; an error message when the listing or a deletion failed.
std::optional<std::string> empty_folder(const fs::path& dir)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return ec.message();
    std::optional<std::string> failure;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return ec.message();
        std::error_code entry_ec;
        const fs::path entry = it->path();
        // is_directory follows links, so the symlink test keeps remove_all for real folders; a
        // link to a folder goes to fs::remove, which deletes the link and leaves its target alone.
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
            fs::remove_all(entry, entry_ec); // errors inside a folder are ignored
        } else if (!fs::remove(entry, entry_ec) && entry_ec && !failure) {
            failure = entry.string() + ": " + entry_ec.message();
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop just stops and the
    // error shows up here.
    if (ec)
        return ec.message();
    return failure;
}

std::string bytes_text(const std::optional<std::uint64_t>& bytes)
{
    return bytes ? std::to_string(*bytes) : std::string("?");
}

} // namespace

std::optional<std::uint64_t> free_bytes_of(const fs::path& path)
{
    struct statvfs info
    {
    };

    if (::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 262144
    // blocks of 4096 bytes give 1 GiB. Widening both first keeps the product from overflowing a
    // narrower type.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::uint64_t startup_free_threshold(const std::optional<std::string>& env_value)
{
    if (!env_value)
        return kDefaultStartupFreeBytes;
    const std::string_view text = text::trim_ascii(*env_value);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12x", "-5", an empty text and a value too big for long
    // long all become 0, which the maximum below lifts to 1 GiB.
    if (error != std::errc{} || end != text.data() + text.size() || value < 0)
        value = 0;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(value), kMinStartupFreeBytes);
}

DiskGuardReport run_startup_disk_guard(const fs::path& root_dir,
                                       std::string_view reason,
                                       std::uint64_t threshold,
                                       const FreeSpaceProbe& probe)
{
    DiskGuardReport report;
    report.free_before = probe(root_dir);
    if (!report.free_before) {
        // Unknown is not low: clearing caches on a guess would only cost the user a slow start.
        boot_line("startup disk guard: spazio libero non leggibile, nessuna pulizia");
        return report;
    }
    if (*report.free_before >= threshold)
        return report;
    std::string line = "startup disk guard: spazio basso (" + std::to_string(*report.free_before) +
                       " bytes liberi), pulizia avviata";
    if (!reason.empty())
        line += " (" + std::string(reason) + ")";
    boot_line(line);
    for (const char* name : {"cache", "media_cache"}) {
        const fs::path dir = root_dir / name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            continue;
        // A folder that cannot be emptied is logged and the loop goes on to the next one.
        if (auto failure = empty_folder(dir))
            boot_line("startup disk guard: cache non pulita " + dir.string() + ": " + *failure);
        else
            boot_line("startup disk guard: cache pulita " + dir.string());
    }
    report.cleaned = true;
    boot_line("startup disk guard: backup non toccati");
    report.free_after = probe(root_dir);
    boot_line("startup disk guard: spazio dopo pulizia " + bytes_text(report.free_after) + " bytes liberi");
    // When the second measurement fails, below_floor stays false: only a known shortage is
    // reported.
    if (report.free_after && *report.free_after < threshold) {
        report.below_floor = true;
        boot_line("startup disk guard: spazio ancora sotto la soglia di " + std::to_string(threshold) +
                  " bytes");
    }
    return report;
}

} // namespace qv::launcher
