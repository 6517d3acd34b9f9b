/*
 * Builds a JSON snapshot of the bot's Telegram Stars from the local payments and from Telegram,
 * and turns it into a status line and a tooltip. The local summary is read first, so it is in the
 * snapshot even when the token or the balance fails. Payer names come next, then the balance, and
 * only after a good balance the comparison of both ledgers. The Telegram reads are callbacks in
 * StarsReads, which the second overload fills from a real client. The text functions work on the
 * snapshot alone and take an absent "ledger" as not compared.
 */
#include "bot/admin/stars_balance.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "base/blocking_runner.h"
#include "base/http/http_client.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "bot/admin/stars_format.h"
#include "botapi/client.h"
#include "storage/bot/payments.h"

namespace qv::bot::admin {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kProfileRequest = "Profilo pagamento Telegram Stars";

auto logger()
{
    return log::get("bot.user_admin");
}

// A missing key, a null and a value of another type all read as an empty string, so callers need
// one test only.
std::string trimmed_text(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

// Fractions are cut toward zero, 12.9 to 12. What is not a number gives 0, even the string "12".
std::int64_t int_of(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number())
        return static_cast<std::int64_t>(value.get<double>());
    return 0;
}

/// The first `count` code points of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count)
{
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls before a lead byte and never
    // splits a character. With count 1, "è!" is C3 A8 21: the first byte counts, the second is
    // skipped, and the third stops the scan at two bytes.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            return text.substr(0, i);
    }
    return text;
}

/// Seconds since the epoch of a stored UTC "YYYY-MM-DDTHH:MM:SS[.ffffff]"; none when it does not read.
std::optional<std::int64_t> epoch_of(const std::string& iso)
{
    // The first 19 characters leave out the fraction, so "1970-01-01T00:01:00.250000" gives 60.
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    std::tm tm{};
    std::istringstream in(iso.substr(0, 19));
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    if (in.fail())
        return std::nullopt;
    return static_cast<std::int64_t>(timegm(&tm));
}

/// The document's token: (token, error).
std::pair<std::string, std::string> read_token(const fs::path& config)
{
    std::ifstream in(config, std::ios::binary);
    if (!in)
        return {"", "Config bot non leggibile: impossibile aprire " + config.string()};
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes);
    } catch (const std::exception& e) {
        return {"", std::string("Config bot non leggibile: ") + e.what()};
    }
    // A null or blank-string document counts as an empty object, so the owner is told that the
    // token is missing and not that the file is malformed. A file with no bytes at all fails in
    // the parse above.
    if (doc.is_null() || (doc.is_string() && doc.get<std::string>().empty()))
        doc = nlohmann::json::object();
    if (!doc.is_object())
        return {"", "Config bot non leggibile: il documento non è un oggetto"};
    const auto it = doc.find("bot_token");
    const std::string token =
        it != doc.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
    if (token.empty())
        return {"", "Bot token mancante"};
    return {token, ""};
}

// On failure the message goes to `error` and an empty object comes back, so the caller always has
// an object to store.
ojson read_summary(std::string& error)
{
    auto summary = storage::bot::get_star_payments_summary(30);
    if (!summary.ok()) {
        error = "DB pagamenti non leggibile: " + summary.error().message;
        return ojson::object();
    }
    return std::move(summary).value();
}

/// Names the first payers of `recent` the bot database does not know; true when any was named.
bool name_payers(const ojson& summary, const std::string& token, const StarsReads& reads)
{
    if (!reads.profile)
        return false;
    int named = 0;
    try {
        const auto recent = summary.find("recent");
        if (recent == summary.end() || !recent->is_array())
            return false;
        for (const auto& row : *recent) {
            // The rows are ordered_json while int_of takes the plain json type; writing the value
            // out and parsing it again converts between them.
            const auto user = int_of(nlohmann::json::parse(row.value("user_id", ojson(0)).dump()));
            if (user <= 0 || !trimmed_text(row, "username").empty() ||
                !trimmed_text(row, "first_name").empty())
                continue;
            const auto profile = reads.profile(token, user);
            // A payer whose profile cannot be read is passed over and does not use up the limit,
            // which counts stored names only.
            if (!profile.ok)
                continue;
            const auto stored = storage::bot::name_payer(
                user,
                {profile.value.first_name, profile.value.last_name, profile.value.username},
                kProfileRequest);
            // A failed write ends the whole pass, not just this row. Names stored before it still
            // count in the result.
            if (!stored.ok())
                throw std::runtime_error(stored.error().message);
            if (++named >= kPayersNamedPerRun)
                break;
        }
    } catch (const std::exception& e) {
        // Names are an extra: a failure here is logged and the refresh goes on to the balance.
        logger()->debug("Arricchimento profili pagamento Stars fallito: {}", e.what());
    }
    return named > 0;
}

/// Telegram's incoming transactions, newest first, back to `oldest` (epoch) and at most 1000.
std::vector<nlohmann::json> read_transactions(const std::string& token,
                                              const StarsReads& reads,
                                              std::optional<std::int64_t> oldest,
                                              bool& whole)
{
    std::vector<nlohmann::json> out;
    whole = false;
    // Leaving the loop through this bound keeps `whole` false, which tells check_ledger that older
    // transactions may exist.
    for (std::int64_t offset = 0; offset < kLedgerMostTransactions; offset += kLedgerPageSize) {
        const auto page = reads.transactions(token, offset, kLedgerPageSize);
        // Throws rather than return the pages so far: without the rest, recorded payments would
        // look missing.
        if (!page.ok)
            throw std::runtime_error(page.error);
        std::int64_t page_oldest = INT64_MAX;
        for (const auto& t : page.value) {
            out.push_back(t);
            page_oldest = std::min(page_oldest, int_of(t.value("date", nlohmann::json(0))));
        }
        // A page that is not full is the last one, so the list was read to its end.
        if (page.value.size() < static_cast<std::size_t>(kLedgerPageSize)) {
            whole = true;
            break;
        }
        // Relies on the newest-first order. The comparison is strict because transactions of the
        // same second as the oldest payment may continue on the next page.
        if (oldest && page_oldest < *oldest) {
            whole = true; // everything since the oldest paid payment was read
            break;
        }
    }
    return out;
}

// Matches by charge id in both directions. With A and B paid in the database and B and C incoming
// on Telegram, C is unmatched and A is missing. Any failed read throws, and the caller then leaves
// the ledger out.
ojson check_ledger(const std::string& token, const StarsReads& reads)
{
    auto paid = storage::bot::list_paid_payment_charges();
    if (!paid.ok())
        throw std::runtime_error(paid.error().message);
    std::optional<std::int64_t> oldest;
    std::int64_t db_paid = 0;
    std::set<std::string> charges;
    for (const auto& p : paid.value()) {
        db_paid += int_of(nlohmann::json::parse(p["stars"].dump()));
        charges.insert(p.value("telegram_payment_charge_id", std::string()));
        // A payment whose date does not read is still compared, but cannot set how far back to go.
        // With no readable date, the transactions are read to their end or to the limit.
        if (const auto at = epoch_of(p.value("paid_at", std::string())))
            oldest = oldest ? std::min(*oldest, *at) : *at;
    }
    bool whole = false;
    const auto listed = read_transactions(token, reads, oldest, whole);
    std::int64_t telegram_in = 0;
    std::int64_t earliest_read = INT64_MAX;
    std::set<std::string> incoming;
    ojson unmatched = ojson::array();
    for (const auto& t : listed) {
        const auto source = t.find("source");
        if (source == t.end() || !source->is_object())
            continue; // outgoing
        const auto amount = int_of(t.value("amount", nlohmann::json(0)));
        const std::string id = t.value("id", std::string());
        const auto date = int_of(t.value("date", nlohmann::json(0)));
        // Follows incoming transactions only, as the skip above comes first. If none was read it
        // stays at INT64_MAX.
        earliest_read = std::min(earliest_read, date);
        telegram_in += amount;
        incoming.insert(id);
        if (charges.count(id) == 0) {
            // Stays 0 when the source does not name a user.
            std::int64_t user = 0;
            if (const auto u = source->find("user"); u != source->end() && u->is_object())
                user = int_of(u->value("id", nlohmann::json(0)));
            unmatched.push_back(ojson{{"charge", id}, {"user_id", user}, {"stars", amount}, {"date", date}});
        }
    }
    ojson missing = ojson::array();
    for (const auto& p : paid.value()) {
        const std::string charge = p.value("telegram_payment_charge_id", std::string());
        if (incoming.count(charge) != 0)
            continue;
        // Cut off at 1000: a payment older than what was read is not known missing.
        const auto at = epoch_of(p.value("paid_at", std::string()));
        // If the read was cut off with 1000 as the earliest date, a payment at 900 is left out and
        // one at 1100 is reported. A payment without a readable date is reported too, since
        // nothing places it before the cut.
        if (!whole && at && *at < earliest_read)
            continue;
        missing.push_back(ojson{{"id", p["id"]},
                                {"user_id", p["user_id"]},
                                {"stars", p["stars"]},
                                {"paid_at", p["paid_at"]},
                                {"charge", charge}});
    }
    return ojson{{"telegram_in", telegram_in},
                 {"db_paid", db_paid},
                 {"unmatched", std::move(unmatched)},
                 {"missing", std::move(missing)}};
}

} // namespace

ojson refresh_stars_snapshot(const fs::path& config, const StarsReads& reads)
{
    // Filled with failure values first, so each return below carries the same four keys.
    ojson snapshot{{"ok", false},
                   {"balance", ojson{{"amount", 0}, {"nanostar_amount", 0}}},
                   {"summary", ojson::object()},
                   {"error", ""}};
    std::string error;
    snapshot["summary"] = read_summary(error);
    const auto [token, token_error] = read_token(config);
    if (token.empty()) {
        // With both failures, the database error is shown ahead of the token's.
        snapshot["error"] = error.empty() ? token_error : error;
        return snapshot;
    }
    // The summary read before the naming lacks the new names, so it is read again when at least
    // one was stored.
    if (name_payers(snapshot["summary"], token, reads)) {
        std::string again;
        snapshot["summary"] = read_summary(again);
    }
    const auto balance = reads.balance
                             ? reads.balance(token)
                             : stars::ReadResult<stars::StarAmount>{false, {}, "Saldo Stars non disponibile"};
    snapshot["ok"] = balance.ok;
    if (balance.ok)
        snapshot["balance"] =
            ojson{{"amount", balance.value.amount}, {"nanostar_amount", balance.value.nanostar_amount}};
    snapshot["error"] =
        balance.ok ? std::string() : (balance.error.empty() ? "Saldo Stars non disponibile" : balance.error);
    // A failed comparison leaves `ok` true and the "ledger" key out: the balance is still good,
    // and the status line then says nothing of the ledger.
    if (balance.ok && reads.transactions) {
        try {
            snapshot["ledger"] = check_ledger(token, reads);
        } catch (const std::exception& e) {
            logger()->debug("Verifica registro Stars non riuscita: {}", e.what());
        }
    }
    return snapshot;
}

// Declaration order matters: the client uses the runner and the runner uses the pool, so they are
// destroyed in the reverse order. The callbacks capture the client by reference and must not
// outlive this call.
ojson refresh_stars_snapshot(const fs::path& config, const botapi::Config& api)
{
    WorkerPool pool(1);
    WorkerPoolRunner runner(pool);
    botapi::Client client(std::make_shared<http::HttpClient>(), runner, api);
    StarsReads reads;
    reads.balance = [&](const std::string& token) {
        return stars::get_my_star_balance_sync(client, token);
    };
    reads.transactions = [&](const std::string& token, std::int64_t offset, std::int64_t limit) {
        return stars::get_star_transactions_sync(client, token, offset, limit);
    };
    reads.profile = [&](const std::string& token, std::int64_t user) {
        return stars::get_chat_profile_sync(client, token, user);
    };
    auto out = refresh_stars_snapshot(config, reads);
    pool.stop();
    return out;
}

// Without a good balance the line gives the error, cut to 120 characters; otherwise the time,
// followed by the ledger's result if there is one.
std::string stars_status_text(const ojson& snapshot, const std::string& now_text)
{
    if (!snapshot.value("ok", false)) {
        std::string error = text::trimmed_unicode(snapshot.value("error", std::string()));
        if (error.empty())
            error = "Telegram Stars non disponibile";
        return "Solo dati locali: " + first_characters(error, 120);
    }
    std::string out = "Saldo aggiornato: " + now_text;
    const auto ledger = snapshot.find("ledger");
    if (ledger == snapshot.end() || !ledger->is_object())
        return out;
    // Indexing a const object requires the key to exist; check_ledger writes both arrays, empty
    // ones included. Code that builds a ledger elsewhere has to do the same.
    const auto unmatched = (*ledger)["unmatched"].size();
    const auto missing = (*ledger)["missing"].size();
    if (unmatched == 0 && missing == 0)
        return out + " · Registro allineato a Telegram";
    // Both parts may appear: 2 unmatched and 3 missing give two clauses on the same line.
    if (unmatched > 0)
        out += " · " + std::to_string(unmatched) + " pagamenti Telegram non registrati nel DB";
    if (missing > 0)
        out += " · " + std::to_string(missing) + " pagamenti del DB non trovati su Telegram";
    return out;
}

// Lists the unmatched transactions, one per line; missing payments appear only as a count in the
// status line. No ledger or no unmatched entry gives an empty string.
std::string ledger_tooltip(const ojson& snapshot)
{
    const auto ledger = snapshot.find("ledger");
    if (ledger == snapshot.end() || !ledger->is_object())
        return {};
    std::string out;
    for (const auto& u : (*ledger)["unmatched"]) {
        const auto date = static_cast<std::time_t>(u.value("date", std::int64_t{0}));
        std::tm tm{};
        localtime_r(&date, &tm); // the owner reads the window's local time, as everywhere else
        // The format yields 16 characters for a four-digit year, which fits with the closing zero.
        char when[32];
        std::strftime(when, sizeof when, "%d/%m/%Y %H:%M", &tm);
        // The break goes before every entry but the first, so the text has no empty last line.
        if (!out.empty())
            out += "\n";
        out += "Utente " + std::to_string(u.value("user_id", std::int64_t{0})) + " · " +
               format_stars(u["stars"]) + " XTR · " + when + " · " + u.value("charge", std::string());
    }
    return out;
}

} // namespace qv::bot::admin
