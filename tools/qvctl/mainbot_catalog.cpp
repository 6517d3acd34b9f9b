// qvctl mainbot catalog ...: the Telegraph catalogues of the bot's monitored roots (published through
// QUIVERLY_TELEGRAPH_API_URL when set), their records, their deep-link tokens and their page layout.

#include <fmt/format.h>

#include "bot/delivery/telegraph/catalog_generation.h"
#include "bot/delivery/telegraph/catalog_pages.h"
#include "bot/delivery/telegraph/telegraph_api.h"
#include "bot/library/catalog_snapshot.h"
#include "qvctl.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/catalog_records.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::qvctl {

namespace {

namespace tg = bot::telegraph;

// Serves twice: as the description of the missing word, and after "unknown " in the error at the
// end of run_mainbot_catalog. The wording has to read well in both places.
constexpr const char* kCatalogCommands =
    "mainbot catalog command (ensure, inspect, all, recover, records, resolve-folder, resolve-file, layout)";

// Without --bot the catalogue functions receive an empty name, not an absent one.
std::string bot_name(const Context& ctx)
{
    return ctx.cl.option("bot").value_or("");
}

/// A state as one line: root, status, URL, items and mode, the wait when there is one.
std::string state_line(const nlohmann::ordered_json& state)
{
    // The defaults cover missing keys only; a key that is present with an incompatible type, such
    // as null for the URL, makes value() throw. A missing text field leaves its place empty, so
    // two spaces then stand side by side.
    std::string line = fmt::format("{} {} {} {} {}",
                                   state.value("root_folder_id", ""),
                                   state.value("status", ""),
                                   state.value("url", ""),
                                   state.value("item_count", 0),
                                   state.value("mode", ""));
    // Shown only when positive: 30 adds " retry_after=30", while 0 or a missing key adds nothing.
    if (const int wait = state.value("retry_after", 0); wait > 0)
        line += fmt::format(" retry_after={}", wait);
    if (state.value("cached", false))
        line += " cached";
    if (const std::string error = state.value("error", ""); !error.empty())
        line += " error=" + error;
    return line;
}

int print_states(const Context& ctx, const std::vector<nlohmann::ordered_json>& states)
{
    nlohmann::json value = nlohmann::json::array();
    std::string text;
    for (const auto& state : states) {
        // Context::print takes the ordinary json type, so each ordered state is converted through
        // its text. The keys come out sorted.
        value.push_back(nlohmann::json::parse(state.dump()));
        text += (text.empty() ? "" : "\n") + state_line(state);
    }
    return ctx.print(value, text);
}

int print_state(const Context& ctx, const nlohmann::ordered_json& state)
{
    return ctx.print(nlohmann::json::parse(state.dump()), state_line(state));
}

// Runs before every catalog command, the reading ones included, so each finds the bot tables in
// place.
void prepare_database()
{
    checked(storage::bot::create_tables(), "bot database");
}

int layout(const Context& ctx, const std::filesystem::path& config)
{
    ctx.max_words(4);
    const auto snapshot =
        checked(bot::library::get_folder_catalog_snapshot(ctx.cl.word(3, "ROOT")), "catalog snapshot");
    // The read itself can succeed and still give an empty snapshot, so this needs its own check
    // after checked().
    if (snapshot.empty())
        throw Failure("Snapshot catalogo non disponibile.");
    std::vector<tg::CatalogFolder> subfolders(snapshot.subfolders.begin(), snapshot.subfolders.end());
    std::vector<tg::CatalogFile> files;
    // The fields are filled by position: message id, name, channel id. A change in the order of
    // CatalogFile's members would have to be followed here.
    for (const auto& file : snapshot.files)
        files.push_back({file.message_id, file.file_name, file.channel_id});
    std::string title =
        tg::_clean_text(snapshot.root_name.empty() ? "Catalogo Quiverly" : snapshot.root_name, 250);
    // The first fallback covers a root without a name. This one covers a name that had content but
    // was left empty by the cleaning.
    if (title.empty())
        title = "Catalogo Quiverly";
    const auto items = tg::_catalog_items(config, subfolders, files, bot_name(ctx));
    std::vector<tg::LogicalPage> pages;
    // Shows the page split without publishing anything: the callback stores each page and answers
    // with an address built from its key, where a real upload would supply one. It captures pages
    // by reference, which is fine because it is only needed during this call.
    const auto result = tg::lay_out_catalog(title, items, bot_name(ctx), [&](const tg::LogicalPage& page) {
        pages.push_back(page);
        return "https://telegra.ph/" + page.key;
    });
    nlohmann::json value = nlohmann::json::array();
    std::string text;
    for (const auto& page : pages) {
        value.push_back(
            {{"key", page.key}, {"title", page.title}, {"entries", page.entries}, {"bytes", page.bytes}});
        text += fmt::format(
            "{}{}\t{}\t{}\t{}", text.empty() ? "" : "\n", page.key, page.entries, page.bytes, page.title);
    }
    // The totals exist only in the text form; the JSON value is the bare array of pages.
    text += fmt::format("\ntotal {} pages {}", result.total, result.pages);
    return ctx.print(value, text);
}

} // namespace

int run_mainbot_catalog(const Context& ctx)
{
    // Words 0 and 1 are mainbot and catalog, so the command is word 2 and its operand word 3. That
    // is why commands with an operand allow four words and the others three.
    const auto& command = ctx.cl.word(2, kCatalogCommands);
    const auto config = storage::settings::get_config_path();
    prepare_database();
    try {
        if (command == "ensure") {
            ctx.max_words(4);
            return print_state(ctx,
                               tg::ensure_monitored_catalog(
                                   config, ctx.cl.word(3, "ROOT"), bot_name(ctx), ctx.cl.flag("force")));
        }
        if (command == "inspect") {
            ctx.max_words(4);
            return print_state(ctx, tg::inspect_monitored_catalog(config, ctx.cl.word(3, "FOLDER")));
        }
        if (command == "all") {
            ctx.max_words(3);
            return print_states(
                ctx, tg::ensure_all_monitored_catalogs(config, bot_name(ctx), ctx.cl.flag("force")));
        }
        if (command == "recover") {
            ctx.max_words(3);
            // Without --limit a single catalogue is requested, so a plain recover does little work
            // per call.
            const auto limit = ctx.cl.integer("limit").value_or(1);
            return print_states(ctx,
                                tg::recover_due_catalogs(config, bot_name(ctx), static_cast<int>(limit)));
        }
        if (command == "records") {
            ctx.max_words(3);
            // Stored records go through the same formatter as live states, so any field a record
            // lacks is shown by its default.
            return print_states(ctx,
                                checked(storage::bot::list_telegraph_catalog_records(), "catalog records"));
        }
        if (command == "resolve-folder") {
            ctx.max_words(4);
            const auto folder = tg::resolve_catalog_folder_token(config, ctx.cl.word(3, "TOKEN"));
            return ctx.print({{"folder_id", folder}}, folder);
        }
        if (command == "resolve-file") {
            ctx.max_words(4);
            const auto [message, channel] = tg::resolve_catalog_file_token(config, ctx.cl.word(3, "TOKEN"));
            // The text puts the message before the channel, the reverse of what libbots sources
            // prints: message 12 in channel 34 gives "12:34".
            return ctx.print({{"message_id", message}, {"channel_id", channel}}, message + ":" + channel);
        }
        if (command == "layout")
            return layout(ctx, config);
    } catch (const tg::TelegraphError& e) {
        // Turns the Telegraph error into the tool's own Failure with the same message.
        throw Failure(e.what());
    }
    // Each branch above returns, so only a name that matched none of them gets here.
    throw UsageError(std::string("unknown ") + kCatalogCommands);
}

} // namespace qv::qvctl
