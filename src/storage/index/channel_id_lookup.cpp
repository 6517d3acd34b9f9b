#include "storage/index/channel_id_lookup.h"

#include <algorithm>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/text/unicode.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"
#include "storage/index/index_db.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::storage::index {
namespace {

constexpr double kLockWaitSeconds = 5.0;
constexpr std::string_view kMediaMarkers[] = {"quiverly-media:", "quiverly-gallery:", "qvg-version:"};

struct Candidate
{
    std::string channel_id;
    std::string message_id;
    std::string additional_info;
    std::string caption;
};

/// The peer kind a files row's additional_info records (nested Media object first), folded; none when it
/// records none.
std::optional<std::string> recorded_peer_kind(const nlohmann::json& info)
{
    if (!info.is_object()) {
        return std::nullopt;
    }
    const nlohmann::json* holder = &info;
    for (const char* nested : {"quiverly_media", "quiverly_gallery"}) {
        if (const auto it = info.find(nested);
            it != info.end() && it->is_object() && it->contains("peer_kind")) {
            holder = &*it;
            break;
        }
    }
    const auto kind = holder->find("peer_kind");
    if (kind == holder->end() || !kind->is_string()) {
        return std::nullopt;
    }
    return formats::fold_case(text::trim_unicode(kind->get<std::string>()));
}

bool is_saved_kind(const std::string& kind)
{
    return kind == "me" || kind == "self" || kind == "saved_messages";
}

bool saved_peer_kind(const nlohmann::json& info)
{
    const auto kind = recorded_peer_kind(info);
    return kind && is_saved_kind(*kind);
}

/// A phone's backup caption: a Media caption that names its device, or one in the phones' "qvg-" form.
/// Phones post only to Saved Messages; the library's own Media captions (covers) go to channels.
bool is_phone_backup_caption(const MediaCaption& caption)
{
    if (!caption.is_media()) {
        return false;
    }
    if (!text::trim_unicode(caption.value("device_id")).empty()) {
        return true;
    }
    return std::any_of(caption.media_fields.begin(), caption.media_fields.end(), [](const CaptionField& f) {
        return compact_caption_key(f.key).starts_with("qvg");
    });
}

bool carries_saved_mark(const Candidate& row)
{
    // A peer kind the row records decides; only rows that record none fall back to their caption.
    if (!row.additional_info.empty()) {
        const auto info = nlohmann::json::parse(row.additional_info, nullptr, false);
        if (!info.is_discarded()) {
            if (const auto kind = recorded_peer_kind(info)) {
                return is_saved_kind(*kind);
            }
        }
    }
    return !row.caption.empty() && is_phone_backup_caption(parse_caption(row.caption));
}

std::vector<Candidate> read_candidates(SQLite::Statement& query)
{
    std::vector<Candidate> out;
    while (query.executeStep()) {
        const auto text = [&](int i) {
            return sqlite::column_text(query.getColumn(i));
        };
        out.push_back({text(0), text(1), text(2), text(3)});
    }
    return out;
}

std::string placeholders(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += i == 0 ? "?" : ", ?";
    }
    return out;
}

} // namespace

bool additional_info_marks_saved_messages(std::string_view additional_info)
{
    if (text::trim_unicode(additional_info).empty()) {
        return false;
    }
    const auto info = nlohmann::json::parse(additional_info, nullptr, false);
    return !info.is_discarded() && saved_peer_kind(info);
}

bool is_saved_messages_reference(const ChannelRef& channel_ref,
                                 const MessageRef& message_ref,
                                 const std::filesystem::path& db_path,
                                 const IdentifierKeys& keys)
{
    const std::string_view channel_id = channel_ref.value;
    const std::string_view message_id = message_ref.value;
    if (is_saved_messages_peer(channel_id)) {
        return true;
    }
    const std::string message(text::trim_unicode(message_id));
    const std::string channel(text::trim_unicode(channel_id));
    if (message.empty() || channel.empty()) {
        return false;
    }
    try {
        std::error_code ec;
        if (!std::filesystem::exists(db_path, ec)) {
            return false;
        }
        // Asked on every streamed range: the thread's kept connection spares the open and the schema parse.
        sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        options.lock_wait_seconds = kLockWaitSeconds;
        auto opened = sqlite::thread_reader(db_path, options);
        if (!opened.ok()) {
            return false;
        }
        const auto held = std::move(opened).value();
        auto& kept = *held.kept;
        // The columns decide which query is safe to build: read again whenever the schema moved.
        const auto& columns = kept.columns("files");
        if (!columns.contains("message_id") || !columns.contains("channel_id")) {
            return false;
        }
        const std::string info_col = columns.contains("additional_info") ? "additional_info" : "''";
        const std::string caption_col = columns.contains("caption") ? "caption" : "''";
        const std::string select =
            "SELECT channel_id, message_id, " + info_col + ", " + caption_col + " FROM files";
        const auto variants = channel_id_variants(channel);

        auto direct = kept.statement(select + " WHERE message_id = ? AND channel_id IN (" +
                                     placeholders(variants.size()) + ")");
        direct->bind(1, message);
        for (std::size_t i = 0; i < variants.size(); ++i) {
            direct->bind(static_cast<int>(i + 2), variants[i]);
        }
        auto rows = read_candidates(*direct);
        if (rows.empty() && keys.on() && columns.contains(kLookupHashColumn)) {
            auto hashed =
                kept.statement(select + " WHERE lookup_hash IN (" + placeholders(variants.size()) + ")");
            for (std::size_t i = 0; i < variants.size(); ++i) {
                hashed->bind(static_cast<int>(i + 1), pair_lookup_hash(keys, variants[i], message));
            }
            rows = read_candidates(*hashed);
        }
        if (rows.empty() && keys.on()) {
            // Rows written before the lookup hashes: only those with Saved Messages metadata can match.
            std::vector<std::string> conditions;
            if (columns.contains("additional_info")) {
                conditions.emplace_back("lower(additional_info) LIKE '%peer_kind%'");
            }
            if (columns.contains("caption")) {
                for (const auto marker : kMediaMarkers) {
                    conditions.push_back("lower(caption) LIKE '%" + std::string(marker) + "%'");
                }
            }
            if (!conditions.empty()) {
                std::string where;
                for (const auto& c : conditions) {
                    where += where.empty() ? c : " OR " + c;
                }
                auto scan = kept.statement(select + " WHERE " + where);
                rows = read_candidates(*scan);
            }
        }
        for (const auto& row : rows) {
            if (plain_identifier(keys, row.message_id) != message) {
                continue;
            }
            const auto plain_channel = plain_identifier(keys, row.channel_id);
            if (std::find(variants.begin(), variants.end(), plain_channel) == variants.end()) {
                continue;
            }
            if (carries_saved_mark(row)) {
                return true;
            }
        }
    } catch (const std::exception&) {
        sqlite::drop_thread_reader(db_path); // the next call opens afresh
        return false;
    }
    return false;
}

bool is_saved_messages_reference(const ChannelRef& channel, const MessageRef& message)
{
    return is_saved_messages_reference(channel, message, get_db_name(), IdentifierKeys::current());
}

bool references_include_saved_messages(const std::vector<FilePair>& pairs,
                                       const std::filesystem::path& db_path,
                                       const IdentifierKeys& keys)
{
    return std::any_of(pairs.begin(), pairs.end(), [&](const FilePair& pair) {
        return is_saved_messages_reference(pair.channel_id, pair.message_id, db_path, keys);
    });
}

bool references_include_saved_messages(const std::vector<FilePair>& pairs)
{
    return references_include_saved_messages(pairs, get_db_name(), IdentifierKeys::current());
}

} // namespace qv::storage::index
