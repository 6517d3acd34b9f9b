/*
 * Turns the configured channel entries into promotion rows, has the supplied promoter work through
 * them and condenses the returned rows into one verdict with a message for the user.
 * run_membership_check is the blocking entry: it refuses unusable input, submits the coroutine to
 * the loop and waits. Time is bounded twice, by a deadline the promoter meets through its cancel
 * callback and by a longer wait on the loop. Progress and status reach the caller through the same
 * optional function.
 */
#include "bot/admin/membership_check.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"

namespace qv::bot::admin {

namespace {

constexpr std::string_view kLinkHost = "t.me/";
constexpr const char* kTimedOut = "Verifica canali interrotta: tempo scaduto";

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts matter: tolower is undefined for negative char values, which bytes of non-ASCII
    // text can be.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

/// The path after the link host, cut at "?", without "/" at either end.
std::string link_path(std::string_view rest)
{
    std::string path(rest.substr(0, rest.find('?')));
    while (!path.empty() && path.front() == '/')
        path.erase(path.begin());
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// These paths carry no public username to turn into an "@" reference, so the caller keeps the link
// itself.
bool private_or_invite(const std::string& path)
{
    return path.empty() || path.front() == '+' || path.rfind("joinchat/", 0) == 0 || path.rfind("c/", 0) == 0;
}

// Takes the first segment, so a link to a message still names its channel: "canale/12" gives
// "@canale". Leading "@" signs are removed to avoid doubling them.
std::string at_name(const std::string& path)
{
    std::string name = path.substr(0, path.find('/'));
    while (!name.empty() && name.front() == '@')
        name.erase(name.begin());
    return "@" + name;
}

std::string text_field(const nlohmann::json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string title_of(const nlohmann::json& row)
{
    // The title is preferred, then the id, then a generic word, so a message line is never left
    // without a subject.
    for (const char* key : {"channel_title", "channel_id"})
        if (auto text = text_field(row, key); !text.empty())
            return text;
    return "Canale";
}

} // namespace

std::string membership_channel_backend_ref(std::string_view raw)
{
    const std::string entry(text::trim_unicode(raw));
    if (entry.empty())
        return {};
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (starts_with_nocase(entry, std::string(scheme) + std::string(kLinkHost))) {
            const std::string path =
                link_path(std::string_view(entry).substr(scheme.size() + kLinkHost.size()));
            return private_or_invite(path) ? entry : at_name(path);
        }
    }
    if (starts_with_nocase(entry, kLinkHost)) {
        const std::string path = link_path(std::string_view(entry).substr(kLinkHost.size()));
        // A bare invite such as "t.me/+abc" gets the scheme it lacks; one typed with a scheme is
        // returned as entered.
        return private_or_invite(path) ? "https://" + entry : at_name(path);
    }
    if (entry.front() == '@')
        return entry;
    const bool negative = entry.front() == '-';
    const std::string digits = negative ? entry.substr(1) : entry;
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        if (negative)
            return entry;
        // Telegram's bot-side channel ids start with -100, so 1234567890 becomes -1001234567890.
        // Numbers under nine digits and those already negative stay as typed.
        return digits.size() >= 9 ? "-100" + digits : entry;
    }
    return entry;
}

// The parameters are taken by value because the coroutine's frame must own them across suspension;
// references could outlive the caller's objects.
mtproto::Task<MembershipCheckResult> membership_check_task(PromoteChannels promote,
                                                           std::vector<std::string> channels,
                                                           MembershipProgressFn progress,
                                                           MembershipCheckOptions options)
{
    std::vector<identities::ChannelRecord> rows;
    for (const auto& entry : channels) {
        const std::string ref = membership_channel_backend_ref(entry);
        if (ref.empty())
            continue;
        identities::ChannelRecord row;
        row.title = std::string(text::trim_unicode(entry));
        row.channel_id = ref;
        row.library_ref = "bot_required_membership";
        rows.push_back(std::move(row));
    }
    // Reached when the entries were all blank; having nothing to verify counts as success.
    if (rows.empty())
        co_return MembershipCheckResult{true, "Nessun canale obbligatorio valido da verificare."};

    qv::Clock& clock = options.clock ? *options.clock : qv::system_clock();
    // Grows with the rows kept, not the entries given: three valid channels allow three times
    // per_channel plus extra.
    const auto bound = options.per_channel * static_cast<long>(rows.size()) + options.extra;
    const auto deadline = clock.steady_now() + bound;
    // Shared between the cancel callback, which is handed to the promoter, and the code after the
    // await. Once set it stays set.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    const int count = std::max<int>(1, static_cast<int>(rows.size()));

    identities::PromotionOptions promotion;
    promotion.request_delay_ms = 200;
    // An outside stop is tested first and leaves the flag alone. The deadline takes effect only
    // when the promoter polls this callback.
    promotion.cancel = [&clock, deadline, timed_out, stop = options.stop] {
        if (stop.stop_requested())
            return true;
        if (clock.steady_now() >= deadline)
            timed_out->store(true);
        return timed_out->load();
    };
    promotion.callbacks.progress = [progress](int done, int total, const nlohmann::json& row) {
        if (!progress)
            return;
        std::string state = text_field(row, "status");
        // Clamps the counts so the receiver gets no negative progress and no total of zero to
        // divide by.
        progress(done > 0 ? done : 0,
                 total > 0 ? total : 1,
                 title_of(row) + ": " + (state.empty() ? "controllo" : state));
    };
    promotion.callbacks.status = [progress, count](const std::string& text) {
        if (progress)
            progress(0, count, text);
    };
    const identities::PromotionResult result = co_await promote(rows, std::move(promotion));
    // Comes before the rows are read: after an interruption they may cover only part of the
    // channels, so they are not summed up.
    if (timed_out->load() || options.stop.stop_requested())
        co_return MembershipCheckResult{false, kTimedOut};

    std::vector<const nlohmann::json*> failed;
    for (const auto& row : result.rows) {
        const auto ok = row.find("ok");
        // A missing or non-boolean "ok" counts as a failure. The stored pointers refer into
        // result, which stays unchanged until the message is built.
        if (ok == row.end() || !ok->is_boolean() || !ok->get<bool>())
            failed.push_back(&row);
    }
    const std::size_t total = result.rows.size();
    const std::string ok_count = std::to_string(total - failed.size()) + "/" + std::to_string(total);
    if (failed.empty())
        co_return MembershipCheckResult{
            true, "Verifica completata: bot amministratore valido su " + ok_count + " canali."};
    std::string message = "Verifica completata con errori: " + ok_count + " canali OK.";
    // Lists at most four failures, each with the most specific reason it has. Six failures out of
    // ten give "4/10", four lines and "... altri 2".
    for (std::size_t i = 0; i < failed.size() && i < 4; ++i) {
        std::string reason = text_field(*failed[i], "detail");
        if (reason.empty())
            reason = text_field(*failed[i], "status");
        if (reason.empty())
            reason = "errore sconosciuto";
        message += "\n" + title_of(*failed[i]) + ": " + reason;
    }
    if (failed.size() > 4)
        message += "\n... altri " + std::to_string(failed.size() - 4);
    co_return MembershipCheckResult{false, message};
}

MembershipCheckResult run_membership_check(std::shared_ptr<Loop> loop,
                                           bool has_client,
                                           const std::string& bot_token,
                                           const std::vector<std::string>& channels,
                                           PromoteChannels promote,
                                           MembershipProgressFn progress,
                                           MembershipCheckOptions options)
{
    // The refusals run from the client to the token to the list, so an empty list counts as
    // success only when the check could have run.
    if (!loop || !has_client || !promote)
        return {false, "Client Telegram non disponibile: effettua il login e salva di nuovo."};
    if (text::trim_unicode(bot_token).empty())
        return {false, "Bot token non disponibile."};
    if (channels.empty())
        return {true, "Nessun canale obbligatorio da verificare."};
    // The bound is enforced on the check's clock by the cancellation; the wait here only guards against a
    // loop that stopped answering, with a margin past that bound.
    const auto wait = options.per_channel * static_cast<long>(std::max<std::size_t>(1, channels.size())) +
                      options.extra + std::chrono::milliseconds(30000);
    auto done =
        loop->submit(membership_check_task(std::move(promote), channels, std::move(progress), options), wait);
    if (!done.ok()) {
        // Gives the same text as the task's own deadline, so the user sees one timeout message
        // whichever bound was hit.
        if (done.error().code == ErrorCode::timeout)
            return {false, kTimedOut};
        log::get("bot")->error("Verifica canali obbligatori fallita: {}", done.error().message);
        return {false, done.error().message};
    }
    auto result = std::move(done).value();
    if (result.message.empty())
        result.message = "Operazione completata.";
    return result;
}

} // namespace qv::bot::admin
