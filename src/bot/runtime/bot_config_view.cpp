/*
 * Turns the bot's JSON configuration file into an immutable view and caches it by the file's
 * modification time. A reader calls get(), which under one lock compares times and, on a change,
 * runs load(): parse, normalise, fill missing credentials from the fallbacks, then start the side
 * effects. A file that cannot be used yields an empty view rather than an exception, and that view
 * is cached too. The access helpers combine a user row with the view to decide who may use the app
 * package.
 */
#include "bot/runtime/bot_config_view.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/bot_texts.h"
#include "identities/bot_tokens.h"
#include "storage/bot/payments.h"
#include "storage/media/media_settings.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {
namespace {

using nlohmann::json;

log::Logger& core_log()
{
    return *log::kept<"bot.core">();
}

// Lets fields accept loosely typed JSON: null becomes empty, a string stays as it is, and the
// number 12345 becomes "12345". Arrays and objects become their JSON text.
std::string text_of(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// A missing key and an explicit null both give an empty string, so callers need only test for
// emptiness.
std::string trimmed(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? std::string() : text::trimmed_unicode(text_of(*it));
}

bool switch_of(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && pyforms::switch_on(*it);
}

std::int64_t int_of(const json& object, const char* key, std::int64_t fallback)
{
    const auto it = object.find(key);
    return it == object.end() ? fallback : pyforms::safe_int(*it, fallback);
}

/// A JSON number, or a text holding one; booleans and anything else give the default.
double number_of(const json& object, const char* key, double fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (it->is_number() && !it->is_boolean()) {
        const double v = it->get<double>();
        return std::isfinite(v) ? v : fallback;
    }
    if (it->is_string()) {
        const std::string t = text::trimmed_unicode(it->get<std::string>());
        std::istringstream in(t);
        // The classic locale fixes the decimal point whatever the process locale is. The whole
        // text must be consumed: "0.8" is accepted, while "0,8" stops at the comma and gives the
        // fallback.
        in.imbue(std::locale::classic());
        double v = 0;
        if (!t.empty() && (in >> v) && in.peek() == std::char_traits<char>::eof() && std::isfinite(v))
            return v;
    }
    return fallback;
}

// The number serves only for comparing two readings of the same file; its epoch is that of the
// file clock, not Unix time. A missing or unreadable file gives 0.0, so its appearance later
// registers as a change.
double file_mtime(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec)
        return 0.0;
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Adds the pieces of one text to `out`. The caller owns `seen` and passes the same set for each
// array item, so repeats are dropped across items as well as within one. For example "@a, my
// chan ,,@a" adds "@a" and "my chan".
void append_channel_pieces(const std::string& text,
                           std::vector<std::string>& out,
                           std::set<std::string>& seen)
{
    std::string piece;
    const auto finish = [&] {
        // Runs of white space become one blank; the piece is trimmed.
        std::string collapsed;
        bool blank = false;
        std::size_t pos = 0;
        const std::string_view v = piece;
        while (pos < v.size()) {
            const std::size_t start = pos;
            const char32_t c = text::decode_utf8(v, pos);
            if (text::is_python_space(c)) {
                blank = true;
                continue;
            }
            // The pending blank is written only ahead of a further character and never at the
            // start, which trims both ends without a second pass.
            if (blank && !collapsed.empty())
                collapsed += ' ';
            blank = false;
            collapsed += v.substr(start, pos - start);
        }
        if (!collapsed.empty() && seen.insert(collapsed).second)
            out.push_back(collapsed);
        piece.clear();
    };
    // Splitting by bytes is sound for UTF-8, since the separators are ASCII and cannot occur
    // inside a multi-byte character.
    for (const char c : text) {
        if (c == ',' || c == '\n' || c == '\r')
            finish();
        else
            piece += c;
    }
    // The last piece has no separator after it and would be lost without this call.
    finish();
}

} // namespace

std::vector<std::string> normalize_required_membership_channels(const nlohmann::json& value)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (value.is_null())
        return out;
    if (value.is_array()) {
        for (const auto& item : value)
            append_channel_pieces(text_of(item), out, seen);
        return out;
    }
    append_channel_pieces(text_of(value), out, seen);
    return out;
}

std::string normalize_app_package_access_mode(const nlohmann::json& value)
{
    // Spelling is folded before the lookup, so "All-Approved" and "all approved" both become
    // "all_approved". New aliases in the sets must be lower case with underscores.
    std::string mode = text::to_lower(text::trim_unicode(text_of(value)));
    for (auto& c : mode)
        if (c == '-' || c == ' ')
            c = '_';
    static const std::set<std::string> kDisabled{
        "no", "off", "none", "spento", "disable", "disabled", "disattivato"};
    static const std::set<std::string> kApproved{
        "all", "both", "classic", "approved", "classico", "standard", "all_approved"};
    if (kDisabled.contains(mode))
        return std::string(kAccessDisabled);
    if (kApproved.contains(mode))
        return std::string(kAccessApproved);
    // Null, empty and unknown values end here, so a misspelt mode restricts access to premium
    // users instead of opening it to all approved ones.
    return std::string(kAccessPremium);
}

bool user_is_approved(const nlohmann::json* user)
{
    if (user == nullptr || !user->is_object())
        return false;
    // A row without `status` is not approved, while a row without `banned` is not banned. Any
    // `banned` value other than 0 refuses the user.
    return int_of(*user, "status", 0) == 1 && int_of(*user, "banned", 0) == 0;
}

bool user_is_premium_or_above(const nlohmann::json* user)
{
    return user != nullptr && user->is_object() && int_of(*user, "role", 0) >= 2;
}

bool app_package_feature_enabled(const BotConfigView& view)
{
    return view.app_package_access_mode != kAccessDisabled;
}

bool user_can_use_app_package(const nlohmann::json* user, const BotConfigView& view)
{
    // Approval is tested first, so a banned user with role 2 is still refused. The role matters
    // only when the mode is neither disabled nor approved.
    if (!user_is_approved(user))
        return false;
    if (view.app_package_access_mode == kAccessDisabled)
        return false;
    if (view.app_package_access_mode == kAccessApproved)
        return true;
    return user_is_premium_or_above(user);
}

// Fills the view from the document alone; nothing here throws on a missing key, because each read
// has a default. `premium` may be null, which leaves the legacy product table unset.
BotConfigView
normalize_config(const nlohmann::json& doc, PremiumServices* premium, std::int64_t* raw_poster_mb)
{
    BotConfigView v;
    v.bot_token = trimmed(doc, "bot_token");
    v.api_id = int_of(doc, "api_id", 0);
    v.api_hash = trimmed(doc, "api_hash");
    v.bot_name = trimmed(doc, "bot_name");
    v.auto_start = switch_of(doc, "auto_start");
    v.mode = trimmed(doc, "mode");
    if (v.mode != "private" && v.mode != "public")
        v.mode = "private";
    v.allow_registration = switch_of(doc, "allow_registration");
    v.auto_approve_registration = switch_of(doc, "auto_approve_registration");
    v.required_membership_channels = normalize_required_membership_channels(
        doc.contains("required_membership_channels") ? doc["required_membership_channels"] : json());
    // The requirement is switched on only with at least one channel left after normalisation, so a
    // list such as " , " turns it off. This must follow the channel assignment above.
    v.required_membership_enabled =
        switch_of(doc, "required_membership_enabled") && !v.required_membership_channels.empty();
    v.app_package_access_mode = normalize_app_package_access_mode(
        doc.contains("app_package_access_mode") ? doc["app_package_access_mode"] : json());
    // Days are clamped before the conversion: 0 becomes 1 day, or 86400 seconds, and 1000 becomes
    // 365 days, or 31536000 seconds.
    v.app_package_token_ttl_seconds =
        std::clamp<std::int64_t>(int_of(doc, "app_package_token_ttl_days", 180), 1, 365) * 86400;
    v.tmdb_api_key = trimmed(doc, "tmdb_api_key");
    v.tmdb_match_threshold = std::clamp<std::int64_t>(int_of(doc, "tmdb_match_threshold", 75), 50, 100);
    const auto poster = int_of(doc, "tmdb_poster_cache_mb", 1024);
    // The caller receives the value before clamping: a configured 10 is reported as 10, while the
    // view holds 64.
    if (raw_poster_mb != nullptr)
        *raw_poster_mb = poster;
    v.tmdb_poster_cache_mb = std::clamp<std::int64_t>(poster, 64, 102400);
    v.browse_tmdb_enrichment = switch_of(doc, "browse_tmdb_enrichment");
    v.stars_payments_enabled = switch_of(doc, "stars_payments_enabled");
    if (const auto it = doc.find("stars_eur_per_star"); it != doc.end())
        v.stars_eur_per_star = *it;
    v.daily_download_limit_enabled = switch_of(doc, "daily_download_limit_enabled");
    v.daily_download_limit = int_of(doc, "daily_download_limit", 0);
    if (const auto it = doc.find("stars_products"); it != doc.end() && premium != nullptr)
        v.legacy_products = premium->normalize_config_products(*it);

    // A static object gives `spam` something lasting to refer to when the section is absent or not
    // an object; each lookup then takes its default.
    static const json kEmpty = json::object();
    const auto found = doc.find("anti_spam");
    const json& spam = found != doc.end() && found->is_object() ? *found : kEmpty;
    v.rate_global_per_sec = number_of(spam, "global_msgs_per_sec", 25.0);
    v.rate_per_chat_per_sec = number_of(spam, "per_chat_msgs_per_sec", 0.8);
    v.rate_per_group_per_min = int_of(spam, "per_group_msgs_per_min", 18);
    v.jitter_ms_min = int_of(spam, "jitter_ms_min", 120);
    v.jitter_ms_max = int_of(spam, "jitter_ms_max", 420);
    v.max_consecutive_retries = int_of(spam, "max_consecutive_retries", 3);
    v.user_window_seconds = int_of(spam, "user_window_seconds", 30);
    v.user_max_hits = int_of(spam, "user_max_hits", 10);
    v.adaptive_decay_secs = int_of(spam, "adaptive_decay_secs", 60);
    v.adaptive_min_rate = number_of(spam, "adaptive_min_rate", 0.3);
    v.adaptive_step_down = number_of(spam, "adaptive_step_down", 0.8);
    v.adaptive_step_up = number_of(spam, "adaptive_step_up", 1.05);
    // Defaults to the per-chat rate just read, so that rate must be set first. With
    // per_chat_msgs_per_sec at 1.5 and no maximum given, the maximum is 1.5, not the struct's 0.8.
    v.adaptive_max_rate = number_of(spam, "adaptive_max_rate", v.rate_per_chat_per_sec);
    // Needs all three credentials. load() may still turn this true when the saved account supplies
    // the API pair.
    v.usable = !v.bot_token.empty() && v.api_id != 0 && !v.api_hash.empty();
    return v;
}

std::optional<std::string> media_library_tmdb_key()
{
    const storage::media::MediaDb media;
    std::error_code ec;
    if (!std::filesystem::exists(media.file(), ec))
        return std::nullopt; // reading must not make the library's database
    auto key = storage::media::get_setting(media, "tmdb_api_key");
    if (!key.ok())
        throw ErrorException(key.error());
    // A blank key counts as none, but a usable one is returned untrimmed; load() trims it.
    if (text::trim_unicode(key.value()).empty())
        return std::nullopt;
    return key.value();
}

std::optional<ApiPair> saved_account_api_pair()
{
    auto saved = storage::sessions::TelegramSessionStore::current().load_session();
    // Both halves must be present, since the pair is used only as a whole.
    if (!saved || saved->api_id == 0 || text::trim_unicode(saved->api_hash).empty())
        return std::nullopt;
    return ApiPair{saved->api_id, text::trimmed_unicode(saved->api_hash)};
}

// The API hash and TMDB key are reduced to "***", or to an empty string when unset, so readers can
// tell whether they exist. `usable`, the token lifetime and the legacy products are left out. A
// new secret field needs the same masking here.
nlohmann::ordered_json BotConfigView::to_json() const
{
    nlohmann::ordered_json j;
    j["bot_token"] = identities::mask_token(bot_token);
    j["api_id"] = api_id;
    j["api_hash"] = api_hash.empty() ? "" : "***";
    j["bot_name"] = bot_name;
    j["auto_start"] = auto_start;
    j["mode"] = mode;
    j["allow_registration"] = allow_registration;
    j["auto_approve_registration"] = auto_approve_registration;
    j["required_membership_channels"] = required_membership_channels;
    j["required_membership_enabled"] = required_membership_enabled;
    j["app_package_access_mode"] = app_package_access_mode;
    j["tmdb_api_key"] = tmdb_api_key.empty() ? "" : "***";
    j["tmdb_match_threshold"] = tmdb_match_threshold;
    j["tmdb_poster_cache_mb"] = tmdb_poster_cache_mb;
    j["browse_tmdb_enrichment"] = browse_tmdb_enrichment;
    j["stars_payments_enabled"] = stars_payments_enabled;
    j["stars_eur_per_star"] = stars_eur_per_star;
    j["daily_download_limit_enabled"] = daily_download_limit_enabled;
    j["daily_download_limit"] = daily_download_limit;
    j["rate_global_per_sec"] = rate_global_per_sec;
    j["rate_per_chat_per_sec"] = rate_per_chat_per_sec;
    j["rate_per_group_per_min"] = rate_per_group_per_min;
    j["jitter_ms_min"] = jitter_ms_min;
    j["jitter_ms_max"] = jitter_ms_max;
    j["max_consecutive_retries"] = max_consecutive_retries;
    j["user_window_seconds"] = user_window_seconds;
    j["user_max_hits"] = user_max_hits;
    j["adaptive_decay_secs"] = adaptive_decay_secs;
    j["adaptive_min_rate"] = adaptive_min_rate;
    j["adaptive_step_down"] = adaptive_step_down;
    j["adaptive_step_up"] = adaptive_step_up;
    j["adaptive_max_rate"] = adaptive_max_rate;
    return j;
}

BotConfigSource::BotConfigSource(Options options)
    : m_options(std::move(options))
{}

std::filesystem::path BotConfigSource::path() const
{
    return m_options.path ? m_options.path() : storage::settings::get_config_path();
}

std::shared_ptr<const BotConfigView> BotConfigSource::get()
{
    const auto file = path();
    // Taken before the load: if the file is written meanwhile, the older time is stored and the
    // next get() loads again. Reading it afterwards could pair old content with the new time.
    const double mtime = file_mtime(file);
    // Held through the load, so simultaneous readers wait instead of loading twice. The load
    // callbacks must not call get() or loads() on this object, because the mutex is not recursive.
    const std::lock_guard lock(m_lock);
    // Inequality, not "newer than", so restoring an older copy of the file also reloads. A failed
    // load is stored like any other, so a broken file is parsed and logged once per change rather
    // than at every call.
    if (!m_view || mtime != m_mtime) {
        m_view = load();
        m_mtime = mtime;
    }
    return m_view;
}

std::size_t BotConfigSource::loads() const
{
    const std::lock_guard lock(m_lock);
    return m_loads;
}

// Does not take m_lock, because get() calls it with the lock held, and does not touch the cached
// view, which get() replaces. The result is never null: failures return the shared empty view.
std::shared_ptr<const BotConfigView> BotConfigSource::load()
{
    ++m_loads;
    const auto empty = std::make_shared<const BotConfigView>();
    const auto file = path();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        std::string line = "Configurazione del bot non trovata: " + file.string();
        if (m_options.texts != nullptr) {
            try {
                line = m_options.texts->fill("errors.config_not_found", {{"path", file.string()}});
            } catch (const MissingText&) {
                // the fixed line stands in
            }
        }
        core_log().error(line);
        return empty;
    }
    json doc;
    // The outer handler covers file system and opening errors, including a file that vanishes
    // after the existence check. Parse errors are caught inside, so that bad JSON gets its own
    // message.
    try {
        if (std::filesystem::file_size(file) == 0) {
            core_log().warn("core: config bot vuoto ({}): bot non avviato", file.string());
            return empty;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open the file");
        std::ostringstream buffer;
        buffer << in.rdbuf();
        try {
            doc = json::parse(buffer.str());
        } catch (const json::parse_error& e) {
            core_log().warn("core: config bot JSON non valido ({}): {}", file.string(), e.what());
            return empty;
        }
        if (!doc.is_object()) {
            core_log().warn("core: config bot non valido ({}): atteso oggetto JSON", file.string());
            return empty;
        }
    } catch (const std::exception& e) {
        core_log().error("core: errore caricamento {}: {}", file.string(), e.what());
        return empty;
    }

    std::int64_t raw_poster = 1024;
    auto view = normalize_config(doc, m_options.services.premium, &raw_poster);
    // Only an empty key in the file is replaced, so the bot's own key wins. A failure of this
    // fallback is only logged, since the key plays no part in `usable`.
    if (view.tmdb_api_key.empty() && m_options.media_tmdb_key) {
        try {
            if (auto key = m_options.media_tmdb_key(); key && !text::trim_unicode(*key).empty()) {
                view.tmdb_api_key = text::trimmed_unicode(*key);
                core_log().info("core: TMDB API key letta dalla configurazione globale");
            }
        } catch (const std::exception&) {
            core_log().debug("core: fallback TMDB globale non disponibile");
        }
    }
    // One missing half replaces both: a file with an id but no hash takes the account's id as
    // well.
    if ((view.api_id == 0 || view.api_hash.empty()) && m_options.account_api_pair) {
        // Taken whole: half a pair from the file and half from the account would name no application.
        try {
            if (auto pair = m_options.account_api_pair();
                pair && pair->api_id != 0 && !pair->api_hash.empty()) {
                view.api_id = pair->api_id;
                view.api_hash = std::move(pair->api_hash);
                // Recomputed because normalize_config judged the file's own pair; with the pair
                // now complete, only the token remains to be checked.
                view.usable = !view.bot_token.empty();
                core_log().info("core: api_id/api_hash presi dal login Telegram salvato");
            }
        } catch (const std::exception& e) {
            core_log().debug("core: login Telegram salvato non leggibile: {}", e.what());
        }
    }
    // Must follow the fallbacks, which can complete the credentials. Other valid settings are
    // dropped too, so readers see either a startable configuration or plain defaults.
    if (!view.usable) {
        core_log().error("core: campi bot_token/api_id/api_hash non validi in config.json");
        return empty;
    }
    // Runs before the view is moved from on the next line, and only for a usable configuration.
    side_effects(view, raw_poster);
    return std::make_shared<const BotConfigView>(std::move(view));
}

void BotConfigSource::side_effects(const BotConfigView& view, std::int64_t raw_poster_mb)
{
    // The job copies the product table and the cache size because it may run after this call, when
    // the view has been moved away. It does not capture `this`, but the TMDB service is held by
    // plain pointer and must outlive the job.
    auto job = [tmdb = m_options.services.tmdb_cards, legacy = view.legacy_products, raw_poster_mb] {
        try {
            // The cache service gets the value as configured, before the view's clamp. Its failure
            // is caught separately so that the product work below still runs.
            if (tmdb != nullptr)
                tmdb->configure_poster_cache(raw_poster_mb);
        } catch (const std::exception& e) {
            core_log().debug("core: configurazione cache poster TMDB non applicata: {}", e.what());
        }
        try {
            // Defaults go first, and the configured legacy table is applied only if they
            // succeeded. The single `done` then carries whichever error came first to the log
            // line.
            auto done = storage::bot::ensure_default_payment_products();
            if (done.ok() && legacy)
                done = storage::bot::sync_payment_products_from_config(*legacy);
            if (!done.ok())
                core_log().debug("core: sincronizzazione prodotti Stars non riuscita: {}",
                                 done.error().message);
        } catch (const std::exception& e) {
            core_log().debug("core: sincronizzazione prodotti Stars non riuscita: {}", e.what());
        }
    };
    if (m_options.db_runner != nullptr)
        m_options.db_runner->post(std::move(job));
    else
        job();
}

} // namespace qv::bot
