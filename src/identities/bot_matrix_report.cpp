#include "identities/bot_matrix_report.h"

#include <ctime>

#include "base/json_text.h"
#include "base/text/ascii.h"
#include "storage/settings/settings_store.h"

namespace qv::identities::fleet {

namespace {

using nlohmann::json;

constexpr std::size_t kDetailChars = 220;

std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && qv::json::switch_value(*it);
}

bool has(std::string_view text, std::string_view word)
{
    return text.find(word) != std::string_view::npos;
}

/// The text before the first "(caused by", trimmed.
std::string before_caused_by(const std::string& text)
{
    const std::string lowered = text::to_lower_ascii(text);
    const auto at = lowered.find("(caused by");
    return std::string(text::trim_ascii(at == std::string::npos ? text : text.substr(0, at)));
}

/// At most `limit` characters (UTF-8 code points) of `text`.
std::string cut_chars(const std::string& text, std::size_t limit, bool& cut)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (chars == limit) {
            cut = true;
            return text.substr(0, i);
        }
        ++chars;
    }
    cut = false;
    return text;
}

} // namespace

MatrixBucket matrix_row_bucket(const json& row)
{
    if (flag_of(row, "ok"))
        return MatrixBucket::ok;
    const std::string status = text::to_lower_ascii(text_of(row, "status"));
    const std::string detail = text::to_lower_ascii(text_of(row, "detail"));
    if (has(status, "flood") || has(status, "rinviato") || has(status, "limite") || has(detail, "flood"))
        return MatrixBucket::deferred;
    return MatrixBucket::todo;
}

std::string permission_short(const json& row)
{
    std::string out;
    if (flag_of(row, "can_read"))
        out += 'L';
    if (flag_of(row, "can_send"))
        out += 'I';
    if (flag_of(row, "can_edit"))
        out += 'M';
    if (flag_of(row, "can_delete"))
        out += 'C';
    return out.empty() ? "-" : out;
}

std::string permission_detail(const json& row)
{
    const auto yes = [&](const char* key) {
        return flag_of(row, key) ? "si" : "no";
    };
    return std::string("lettura: ") + yes("can_read") + ", invio: " + yes("can_send") +
           ", modifica: " + yes("can_edit") + ", cancellazione: " + yes("can_delete");
}

std::string simplify_bot_matrix_detail(std::string_view detail)
{
    const std::string text(text::trim_ascii(detail));
    if (text.empty())
        return {};
    const std::string lowered = text::to_lower_ascii(text);
    if (has(lowered, "chat admin privileges are required") || has(lowered, "invalid permissions"))
        return "l'account Telegram collegato non puo' aggiungere/modificare admin in questo canale; "
               "controlla "
               "il permesso 'Aggiungere amministratori'.";
    if (has(lowered, "too many admins") || has(lowered, "limite di amministratori") ||
        has(lowered, "limite admin"))
        return "il canale ha raggiunto il limite di amministratori.";
    const std::string head = before_caused_by(text);
    if (has(lowered, "flood") || has(lowered, "wait"))
        return head;
    bool cut = false;
    std::string shown = cut_chars(head, kDetailChars, cut);
    return cut ? shown + "..." : shown;
}

std::string bot_matrix_log_line(int done, int total, const json& row, bool include_perms)
{
    std::string bot = text_of(row, "bot_name");
    if (bot.empty())
        bot = text_of(row, "token_id");
    if (bot.empty())
        bot = "bot";
    std::string channel = text_of(row, "channel_title");
    if (channel.empty())
        channel = text_of(row, "channel_id");
    if (channel.empty())
        channel = "canale";
    const bool ok = flag_of(row, "ok");
    const std::string status = text_of(row, "status");
    std::string outcome = ok ? (status.empty() ? "riuscita" : "riuscita: " + status)
                             : "non riuscita: " + (status.empty() ? std::string("errore") : status);
    std::string line = std::string(ok ? "✅" : "🔴") + " " + std::to_string(done) + "/" +
                       std::to_string(total) + " " + bot + " -> " + channel + ": " + outcome;
    if (include_perms)
        line += " [" + permission_short(row) + "]";
    const std::string detail = simplify_bot_matrix_detail(text_of(row, "detail"));
    if (!detail.empty())
        line += " - " + detail;
    return line;
}

bool should_log_bot_progress(long long done, long long total)
{
    if (done <= 3 || done >= total)
        return true;
    const long long step = total <= 0 ? 10 : std::max<long long>(10, total / 20);
    return done % step == 0;
}

std::vector<json> compact_bot_history_rows(const json& rows)
{
    std::vector<json> out;
    if (!rows.is_array())
        return out;
    for (const auto& row : rows)
        if (row.is_object())
            out.push_back(row);
    if (out.size() > kBotMatrixHistoryLimit)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kBotMatrixHistoryLimit));
    return out;
}

json history_row(const json& row)
{
    std::string name = text_of(row, "bot_name");
    if (name.empty())
        name = text_of(row, "token_id");
    json out{{"bot_name", name}};
    for (const char* key : {"token_id", "channel_title", "channel_id", "library_ref", "status", "detail"})
        out[key] = text_of(row, key);
    for (const char* key : {"ok", "can_read", "can_send", "can_edit", "can_delete", "is_admin", "is_member"})
        out[key] = flag_of(row, key);
    return out;
}

json history_changes(const json& rows, const std::string& saved_at)
{
    json kept = json::array();
    for (const auto& row : compact_bot_history_rows(rows))
        kept.push_back(history_row(row));
    return json{{kMatrixRowsKey, std::move(kept)}, {kMatrixSavedAtKey, saved_at}};
}

std::string local_time_to_seconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

Result<void> save_bot_matrix_rows(const json& rows)
{
    return storage::settings::save_config(history_changes(rows, local_time_to_seconds()));
}

} // namespace qv::identities::fleet
