#include "transfers/download/multipart_download.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "storage/formats/caption_format.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/connection.h"
#include "transfers/download/chunk_folder.h"
#include "transfers/download/download_errors.h"

namespace qv::transfers {

namespace fs = std::filesystem;
using mtproto::Task;

namespace {

auto logger()
{
    return log::get("download");
}

constexpr double kGroupLockWaitSeconds = 10;

std::string part_name(std::size_t position)
{
    auto digits = std::to_string(position);
    return "part_" + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
}

nlohmann::json multipart_manifest(const std::string& token, const storage::MultipartGroup& group)
{
    auto parts = nlohmann::json::array();
    for (const auto& part : group.parts)
        parts.push_back(nlohmann::json{{"channel_id", part.channel_id},
                                       {"file_name", part.file_name},
                                       {"index", std::max<std::int64_t>(0, part.index)},
                                       {"message_id", part.message_id},
                                       {"part_sha256", multipart_part_sha256(part)},
                                       {"size", std::max<std::int64_t>(0, part.size)}});
    return nlohmann::json{{"parts", std::move(parts)},
                          {"sha256", multipart_whole_sha256(group)},
                          {"token", token},
                          {"total_size", std::max<std::int64_t>(0, group.total_size())},
                          {"version", 2}};
}

bool integrity_now(const fs::path& path, std::int64_t size, const std::string& hash)
{
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec))
            return false;
        const auto present = fs::file_size(path, ec);
        if (ec || static_cast<std::int64_t>(present) != std::max<std::int64_t>(0, size))
            return false;
        return hash.empty() || sha256_path(path) == hash;
    } catch (const std::exception&) {
        return false;
    }
}

/// Replaces the destination with a complete file of the staging folder in one rename.
void put_in_place(const fs::path& merged, const fs::path& destination, const fs::path& staging)
{
    std::error_code ec;
    fs::rename(merged, destination, ec);
    if (ec)
        throw DownloadError(ErrorCode::io,
                            "file non spostato su " + destination.string() + ": " + ec.message());
    sync_directory(destination.parent_path());
    remove_quietly(staging);
}

} // namespace

Task<storage::MultipartGroup> fetch_download_group(const DownloadEnv& env, std::string token)
{
    const auto db = env.index_path();
    const auto cipher = env.keys.cipher;
    auto group = co_await run_blocking<Result<storage::MultipartGroup>>(
        *env.runner, [&db, &cipher, &token]() -> Result<storage::MultipartGroup> {
            storage::sqlite::OpenOptions options;
            options.create = false;
            options.read_only = true;
            options.lock_wait_seconds = kGroupLockWaitSeconds;
            auto conn = storage::sqlite::open(db, options);
            if (!conn.ok())
                return conn.error();
            return storage::index::fetch_group_from_db(**conn, token, cipher.get());
        });
    if (!group.ok()) {
        const auto code = group.error().code;
        throw DownloadError(code == ErrorCode::not_found ? ErrorCode::io : code, group.error().message);
    }
    co_return std::move(group).value();
}

std::string multipart_part_sha256(const storage::MultipartPart& part)
{
    return storage::parse_caption(part.caption).part_sha256();
}

std::string multipart_whole_sha256(const storage::MultipartGroup& group)
{
    std::set<std::string> hashes;
    for (const auto& part : group.parts)
        if (auto hash = storage::parse_caption(part.caption).sha256(); !hash.empty())
            hashes.insert(std::move(hash));
    if (hashes.size() > 1)
        throw_integrity("metadata multipart non coerenti: SHA256 completi discordanti");
    return hashes.empty() ? std::string() : *hashes.begin();
}

Task<bool>
matches_multipart_integrity(const DownloadEnv& env, fs::path path, std::int64_t size, std::string hash)
{
    co_return co_await run_blocking<bool>(*env.runner, [&] { return integrity_now(path, size, hash); });
}

void prepare_multipart_resume_root(const fs::path& folder,
                                   const std::string& token,
                                   const storage::MultipartGroup& group)
{
    const auto expected = multipart_manifest(token, group);
    const auto manifest = folder / MULTIPART_RESUME_MANIFEST_NAME;
    std::error_code ec;
    if (fs::is_regular_file(manifest, ec)) {
        const auto text = read_file(manifest);
        const auto parsed = text.ok() ? json::parse(*text) : std::nullopt;
        if (!parsed || *parsed != expected) {
            logger()->warn("Resume multipart non compatibile: azzero {}", folder.string());
            remove_quietly(folder);
        }
    }
    if (fs::exists(fs::symlink_status(folder, ec)) && !fs::is_regular_file(manifest, ec)) {
        logger()->warn("Resume multipart legacy senza manifest: azzero {}", folder.string());
        remove_quietly(folder);
    }
    if (const auto made = make_directories(folder); made)
        throw DownloadError(ErrorCode::io,
                            "cartella multipart non creata " + folder.string() + ": " + made.message());
    if (!fs::exists(manifest, ec))
        write_manifest(folder, MULTIPART_RESUME_MANIFEST_NAME, expected);
}

Task<std::string> download_multipart_group(const DownloadEnv& env,
                                           storage::MultipartGroup group,
                                           std::string token,
                                           fs::path destination,
                                           DownloadProgress progress,
                                           PartDownloader part_downloader)
{
    const auto start = env.time().steady_now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(env.time().steady_now() - start).count();
    };
    const auto total = std::max<std::int64_t>(1, group.total_size());
    const auto report = [&](std::int64_t current, double seconds) {
        if (progress)
            progress(std::min(total, current), total, seconds);
    };
    // Before anything is written: captions that disagree on the whole file cannot be checked.
    const auto whole_hash = multipart_whole_sha256(group);
    co_await run_blocking<void>(*env.runner, [&] {
        if (const auto parent = destination.parent_path(); !parent.empty())
            if (const auto made = make_directories(parent); made)
                throw DownloadError(ErrorCode::io,
                                    "cartella non creata " + parent.string() + ": " + made.message());
    });
    if (co_await matches_multipart_integrity(env, destination, total, whole_hash)) {
        report(total, 0.0);
        co_return destination.string();
    }
    const auto staging = staging_folder_for(destination);
    co_await run_blocking<void>(*env.runner, [&] {
        prepare_multipart_resume_root(staging, token, group);
        hide_windows(staging);
    });
    const auto merged = staging / destination.filename();
    if (co_await matches_multipart_integrity(env, merged, total, whole_hash)) {
        co_await run_blocking<void>(*env.runner, [&] { put_in_place(merged, destination, staging); });
        report(total, elapsed());
        co_return destination.string();
    }
    co_await run_blocking<void>(*env.runner, [&] { remove_quietly(merged); });

    report(0, 0.0);
    std::int64_t completed = 0;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < group.parts.size(); ++i) {
        const auto& part = group.parts[i];
        const auto file = staging / part_name(i + 1);
        files.push_back(file);
        const auto part_hash = multipart_part_sha256(part);
        if (!co_await matches_multipart_integrity(env, file, part.size, part_hash)) {
            co_await run_blocking<void>(*env.runner, [&] { remove_quietly(file); });
            DownloadProgress part_progress =
                [&report, &completed, &elapsed](std::int64_t current, std::int64_t, double) {
                    report(completed + current, elapsed());
                };
            co_await part_downloader(part, file, part_progress);
            if (!co_await matches_multipart_integrity(env, file, part.size, part_hash)) {
                const auto present = co_await run_blocking<std::int64_t>(*env.runner, [&] {
                    const auto size = present_size(file);
                    remove_quietly(file);
                    return size;
                });
                const auto position = std::to_string(i + 1);
                if (present == part.size && !part_hash.empty())
                    throw_integrity("hash parte multipart non valido: indice=" + position);
                throw_integrity("parte multipart incompleta: indice=" + position + " attesi=" +
                                std::to_string(part.size) + " presenti=" + std::to_string(present));
            }
        }
        completed += part.size;
        report(completed, elapsed());
    }
    co_await run_blocking<void>(*env.runner, [&] {
        remove_quietly(merged);
        merge_parts(files, merged);
    });
    if (!co_await matches_multipart_integrity(env, merged, total, whole_hash)) {
        const auto present = co_await run_blocking<std::int64_t>(*env.runner, [&] {
            const auto size = present_size(merged);
            remove_quietly(merged);
            return size;
        });
        if (present == total && !whole_hash.empty())
            throw_integrity("hash SHA256 del file multipart ricostruito non valido");
        throw_integrity("merge multipart incompleto: attesi=" + std::to_string(total) +
                        " presenti=" + std::to_string(present));
    }
    co_await run_blocking<void>(*env.runner, [&] { put_in_place(merged, destination, staging); });
    report(total, elapsed());
    co_return destination.string();
}

} // namespace qv::transfers
