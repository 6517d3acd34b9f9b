#include "transfers/upload/resume_checkpoint.h"

#include <sys/stat.h>

#include <charconv>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/time_format.h"
#include "transfers/upload/upload_paths.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("upload");
}

constexpr const char* kIsoSeconds = "%Y-%m-%dT%H:%M:%S";

json::Style content_style()
{
    json::Style style;
    style.sort_keys = true;
    style.ensure_ascii = false;
    style.indent = 2;
    return style;
}

std::string now_text()
{
    return format_local_time(std::chrono::system_clock::now(), kIsoSeconds);
}

/// A decimal part number, or none.
std::optional<int> part_number(std::string_view text)
{
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    return value;
}

/// The number in a trailing "." and three or more digits ("x.bin.004" -> 4).
std::optional<int> trailing_part_number(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot - 1 < 3)
        return std::nullopt;
    const std::string_view digits(name.data() + dot + 1, name.size() - dot - 1);
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    return part_number(digits);
}

nlohmann::json record_json(const UploadRecord& r, int index, const std::string& source_path)
{
    nlohmann::json out;
    out["id"] = r.id;
    out["path"] = r.path.empty() ? source_path : r.path;
    out["db_name"] = r.db_name.value_or("");
    out["size"] = r.size;
    out["sha"] = nullptr;
    out["cap"] = r.cap;
    out["part_index"] = index;
    out["total_parts"] = r.total_parts ? nlohmann::json(*r.total_parts) : nlohmann::json(nullptr);
    return out;
}

UploadRecord record_from_json(const nlohmann::json& v)
{
    UploadRecord r;
    r.id = json::whole_number(v.value("id", nlohmann::json())).value_or(0);
    if (const auto it = v.find("path"); it != v.end() && it->is_string())
        r.path = it->get<std::string>();
    r.size = json::whole_number(v.value("size", nlohmann::json())).value_or(0);
    if (const auto it = v.find("cap"); it != v.end() && it->is_string())
        r.cap = it->get<std::string>();
    if (const auto it = v.find("db_name"); it != v.end() && it->is_string())
        r.db_name = it->get<std::string>();
    if (const auto n = json::whole_number(v.value("part_index", nlohmann::json())))
        r.part_index = static_cast<int>(*n);
    if (const auto n = json::whole_number(v.value("total_parts", nlohmann::json())))
        r.total_parts = static_cast<int>(*n);
    return r;
}

} // namespace

fs::path multipart_resume_dir(const fs::path& data_root)
{
    return (data_root.empty() ? fs::current_path() : data_root) / "upload_resume";
}

nlohmann::json MultipartResumeIdentity::to_json() const
{
    return nlohmann::json{{"channel_id", channel_id},
                          {"source_path", source_path},
                          {"upload_name", upload_name},
                          {"original_name", original_name},
                          {"size", size},
                          {"mtime_ns", mtime_ns}};
}

std::string MultipartResumeIdentity::json_text() const
{
    json::Style style = json::spaced_sorted();
    style.ensure_ascii = false;
    style.keep_invalid_bytes = true;
    return json::write(to_json(), style);
}

std::string MultipartResumeIdentity::file_name() const
{
    return crypto::to_hex(crypto::sha256(json_text())) + ".json";
}

Result<MultipartResumeIdentity> multipart_resume_identity(const std::string& channel_id,
                                                          const fs::path& path,
                                                          const std::string& upload_name,
                                                          const std::string& original_name)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return Error(ErrorCode::io, path.string() + ": " + ec.message());
    struct stat st{};
    if (::stat(get_long_path(absolute.string()).c_str(), &st) != 0)
        return Error(ErrorCode::not_found, absolute.string() + ": " + std::generic_category().message(errno));
    MultipartResumeIdentity identity;
    identity.channel_id = channel_id;
    identity.source_path = strip_windows_long_prefix(absolute.string());
    identity.upload_name = upload_name;
    identity.original_name = original_name;
    identity.size = static_cast<std::int64_t>(st.st_size);
    identity.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return identity;
}

ResumeCheckpoint::ResumeCheckpoint(fs::path dir, MultipartResumeIdentity identity)
    : m_path(dir / identity.file_name())
    , m_identity(std::move(identity))
{}

Result<std::shared_ptr<ResumeCheckpoint>> ResumeCheckpoint::build(const fs::path& dir,
                                                                  const std::string& channel_id,
                                                                  const fs::path& path,
                                                                  const std::string& upload_name,
                                                                  const std::string& original_name)
{
    auto identity = multipart_resume_identity(channel_id, path, upload_name, original_name);
    if (!identity.ok())
        return identity.error();
    return std::make_shared<ResumeCheckpoint>(dir, std::move(identity).value());
}

nlohmann::json ResumeCheckpoint::read_payload(std::optional<int> total) const
{
    auto bytes = read_file(m_path);
    if (!bytes.ok()) {
        if (bytes.error().code != ErrorCode::not_found)
            logger()->warn("⚠️ Checkpoint multipart non leggibile: {}", bytes.error().message);
        return nlohmann::json::object();
    }
    auto payload = json::parse(*bytes);
    if (!payload) {
        logger()->warn("⚠️ Checkpoint multipart non leggibile: {}", "JSON non valido: " + m_path.string());
        return nlohmann::json::object();
    }
    // The stored identity went through the content's writer: compare with ours through the same.
    const auto ours = json::parse(json::write(m_identity.to_json(), content_style()));
    if (!payload->is_object() || !ours || payload->value("identity", nlohmann::json()) != *ours)
        return nlohmann::json::object();
    if (total) {
        auto stored = json::whole_number(payload->value("total_parts", nlohmann::json())).value_or(0);
        if (stored == 0)
            stored = *total;
        if (stored != *total)
            return nlohmann::json::object();
    }
    if (!payload->contains("parts") || !(*payload)["parts"].is_object())
        (*payload)["parts"] = nlohmann::json::object();
    return std::move(*payload);
}

void ResumeCheckpoint::write_payload(nlohmann::json payload) const
{
    payload["updated_at"] = now_text();
    AtomicWriteOptions options;
    options.temp_name = m_path.filename().string() + ".tmp";
    options.create_parent_dirs = true;
    // The checkpoints live in the data root: the owner's only, as everything written there.
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    auto written = write_file_atomic(m_path, json::write(payload, content_style()), options);
    if (!written.ok())
        throw std::runtime_error("checkpoint multipart non scritto: " + written.error().message);
}

std::set<int> ResumeCheckpoint::completed_parts(int total)
{
    const std::lock_guard lock(m_mutex);
    const auto payload = read_payload(total);
    std::set<int> out;
    const auto parts = payload.find("parts");
    if (parts == payload.end())
        return out;
    for (const auto& [key, record] : parts->items()) {
        const auto n = part_number(key);
        if (!n || *n < 1 || (total > 0 && *n > total))
            continue;
        if (record.is_object() && record.contains("id") && !record["id"].is_null())
            out.insert(*n);
    }
    return out;
}

std::optional<UploadRecord> ResumeCheckpoint::part_info(int index)
{
    const std::lock_guard lock(m_mutex);
    const auto payload = read_payload(std::nullopt);
    const auto parts = payload.find("parts");
    if (parts == payload.end())
        return std::nullopt;
    const auto it = parts->find(std::to_string(index));
    if (it == parts->end() || !it->is_object())
        return std::nullopt;
    return record_from_json(*it);
}

void ResumeCheckpoint::record_part(const UploadRecord& record)
{
    int index = record.part_index.value_or(0);
    if (index < 1)
        index = trailing_part_number(record.db_name.value_or("")).value_or(0);
    if (index < 1 || record.id == 0 || record.db_name.value_or("").empty())
        return;
    const std::lock_guard lock(m_mutex);
    auto payload = read_payload(record.total_parts);
    if (payload.empty()) {
        payload = nlohmann::json{{"version", 1},
                                 {"created_at", now_text()},
                                 {"identity", m_identity.to_json()},
                                 {"total_parts", record.total_parts.value_or(0)},
                                 {"parts", nlohmann::json::object()}};
    }
    if (record.total_parts)
        payload["total_parts"] = *record.total_parts;
    payload["parts"][std::to_string(index)] = record_json(record, index, m_identity.source_path);
    if (auto it = payload.find("pending"); it != payload.end() && it->is_object())
        it->erase(std::to_string(index));
    write_payload(std::move(payload));
}

nlohmann::json ResumeCheckpoint::fresh_payload(int total_parts) const
{
    return nlohmann::json{{"version", 1},
                          {"created_at", now_text()},
                          {"identity", m_identity.to_json()},
                          {"total_parts", total_parts},
                          {"parts", nlohmann::json::object()}};
}

void ResumeCheckpoint::mark_pending(int part, const PendingSend& send)
{
    if (part < 0)
        return;
    const std::lock_guard lock(m_mutex);
    auto payload = read_payload(send.total_parts > 0 ? std::optional<int>(send.total_parts) : std::nullopt);
    if (payload.empty())
        payload = fresh_payload(send.total_parts);
    if (send.total_parts > 0)
        payload["total_parts"] = send.total_parts;
    if (!payload.contains("pending") || !payload["pending"].is_object())
        payload["pending"] = nlohmann::json::object();
    const auto started =
        std::chrono::duration_cast<std::chrono::milliseconds>(send.started.time_since_epoch()).count();
    payload["pending"][std::to_string(part)] =
        nlohmann::json{{"name", send.name}, {"size", send.size}, {"started_at_ms", started}};
    write_payload(std::move(payload));
}

std::optional<PendingSend> ResumeCheckpoint::pending(int part)
{
    const std::lock_guard lock(m_mutex);
    const auto payload = read_payload(std::nullopt);
    const auto marks = payload.find("pending");
    if (marks == payload.end() || !marks->is_object())
        return std::nullopt;
    const auto it = marks->find(std::to_string(part));
    if (it == marks->end() || !it->is_object())
        return std::nullopt;
    PendingSend out;
    if (const auto name = it->find("name"); name != it->end() && name->is_string())
        out.name = name->get<std::string>();
    out.size = json::whole_number(it->value("size", nlohmann::json())).value_or(0);
    out.started = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(json::whole_number(it->value("started_at_ms", nlohmann::json())).value_or(0)));
    out.total_parts = static_cast<int>(json::whole_number(payload.value("total_parts", nlohmann::json())).value_or(0));
    return out;
}

void ResumeCheckpoint::record_message(const UploadRecord& record)
{
    if (record.id == 0)
        return;
    const std::lock_guard lock(m_mutex);
    auto payload = read_payload(std::nullopt);
    if (payload.empty())
        payload = fresh_payload(0);
    payload["message"] = record_json(record, 0, m_identity.source_path);
    if (auto it = payload.find("pending"); it != payload.end() && it->is_object())
        it->erase("0");
    write_payload(std::move(payload));
}

std::optional<UploadRecord> ResumeCheckpoint::message()
{
    const std::lock_guard lock(m_mutex);
    const auto payload = read_payload(std::nullopt);
    const auto it = payload.find("message");
    if (it == payload.end() || !it->is_object())
        return std::nullopt;
    auto record = record_from_json(*it);
    if (record.id == 0)
        return std::nullopt;
    if (record.db_name && record.db_name->empty())
        record.db_name.reset();
    if (record.part_index && *record.part_index < 1)
        record.part_index.reset();
    return record;
}

int ResumeCheckpoint::total_parts()
{
    const std::lock_guard lock(m_mutex);
    const auto payload = read_payload(std::nullopt);
    return static_cast<int>(json::whole_number(payload.value("total_parts", nlohmann::json())).value_or(0));
}

void ResumeCheckpoint::cleanup()
{
    const std::lock_guard lock(m_mutex);
    std::error_code ec;
    fs::remove(m_path, ec);
    if (ec)
        logger()->warn("⚠️ Checkpoint multipart non cancellato: {}", ec.message());
}

} // namespace qv::transfers::upload
