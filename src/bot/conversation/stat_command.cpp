#include "bot/conversation/stat_command.h"

#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/utf8.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/conversation/personal_pages.h"
#include "bot/conversation/renderers.h"
#include "bot/runtime/basic_sends.h"
#include "bot/runtime/bot_signature.h"
#include "bot/runtime/bot_state.h"
#include "bot/runtime/markdown_html.h"
#include "bot/runtime/markup_escape.h"
#include "bot/runtime/run_context.h"
#include "storage/bot/download_stats.h"

namespace qv::bot {
namespace {

namespace asio = boost::asio;

std::string number(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    return std::to_string(it == row.end() ? 0 : pyforms::safe_int(*it, 0));
}

std::string text_of(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T> T logged(Result<T> read, const char* what, T fallback)
{
    if (read.ok())
        return std::move(read).value();
    log::get("bot")->warn("/stat: {} non disponibile: {}", what, read.error().message);
    return fallback;
}

} // namespace

StatReads read_stats_now()
{
    StatReads reads;
    try {
        reads.downloads = nlohmann::json(logged(
            storage::bot::download_stats_summary(), "riepilogo download", storage::bot::Row::object()));
        reads.streams = nlohmann::json(
            logged(storage::bot::stream_stats_summary(), "riepilogo stream", storage::bot::Row::object()));
        for (auto& row : logged(
                 storage::bot::list_monitored_folder_stats(), "librerie", std::vector<storage::bot::Row>{}))
            reads.folders.emplace_back(std::move(row));
        for (auto& row : logged(storage::bot::list_top_downloaded_titles(kStatTopTitles),
                                "titoli",
                                std::vector<storage::bot::Row>{}))
            reads.titles.emplace_back(std::move(row));
    } catch (const std::exception& e) {
        log::get("bot")->warn("/stat: statistiche non disponibili: {}", e.what());
    }
    return reads;
}

std::string build_stat_message(const StatReads& reads, const std::string& signature)
{
    std::vector<std::string> lines;
    lines.emplace_back("📊 **Statistiche**");
    lines.emplace_back();
    lines.push_back("📥 Download: " + number(reads.downloads, "downloads") + " · " +
                    number(reads.downloads, "files") + " file · " + number(reads.downloads, "users") +
                    " utenti");
    lines.push_back("▶️ Stream: " + number(reads.streams, "streams") + " · " +
                    number(reads.streams, "users") + " utenti");
    lines.push_back("🕒 Ultimo download: " +
                    escape_markdown(format_iso_date(text_of(reads.downloads, "last_at"))));
    lines.emplace_back();
    lines.emplace_back("📂 **Librerie**");
    for (const auto& folder : reads.folders) {
        const auto bytes = folder.contains("total_bytes") ? pyforms::safe_int(folder["total_bytes"], 0) : 0;
        lines.push_back("• " + escape_markdown(text_of(folder, "name")) + ": " +
                        number(folder, "file_count") + " file, " + number(folder, "folder_count") +
                        " cartelle, " + human_size(bytes));
    }
    lines.emplace_back();
    lines.emplace_back("🏆 **Più scaricati**");
    std::size_t n = 0;
    for (const auto& title : reads.titles) {
        auto name = text_of(title, "media_name");
        if (name.empty())
            name = text_of(title, "media_key");
        lines.push_back(std::to_string(++n) + ". " + escape_markdown(name) + " · " +
                        number(title, "downloads"));
    }
    auto join = [&] {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\n" : "") + lines[i];
        return out;
    };
    // Measured as it is sent (HTML, tags included), so the signed text is never cut inside a tag.
    const auto signature_cost = signature.empty() ? 0 : text::code_point_count(signature) + 2;
    auto out = join();
    while (lines.size() > 1 && text::code_point_count(markdown_to_html(out)) + signature_cost > kTextLimit) {
        lines.pop_back();
        while (lines.size() > 1 && lines.back().empty())
            lines.pop_back();
        out = join();
    }
    return out;
}

asio::awaitable<void> on_stat_command(Conversation& c, std::int64_t chat_id)
{
    std::function<StatReads()> read = [] {
        return read_stats_now();
    };
    const auto reads = co_await db_call<StatReads>(*c.env.state, std::move(read));
    SendTextOptions options;
    options.parse_mode = mtproto::ParseMode::html;
    auto text = markdown_to_html(build_stat_message(reads, c.env.state->signature().text()));
    (void)co_await send_text(c.env, chat_id, std::move(text), std::move(options), c.context());
}

} // namespace qv::bot
