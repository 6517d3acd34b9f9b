#include "bot/admin/user_decisions.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/runtime/markup_escape.h"

namespace qv::bot::admin {
namespace {

namespace sb = storage::bot;
using namespace std::chrono;

std::string text_of(const sb::Row& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? text::trimmed_unicode(it->get<std::string>()) : std::string();
}

/// "@username", or "@" and the id when the user has none (22.107).
std::string at_username(const sb::Row& user, std::int64_t id)
{
    std::string name = user.is_object() ? text_of(user, "username") : std::string();
    return "@" + escape_markdown(name.empty() ? std::to_string(id) : name);
}

sb::DecisionWrite write_for(const Actor& actor, std::int64_t user, sb::UserChange change, std::string action)
{
    sb::DecisionWrite d;
    d.user = user;
    d.change = change;
    if (actor.kind == Actor::Kind::chat)
        d.checked_actor = actor.id;
    d.log_action = std::move(action);
    return d;
}

Result<Decision> run(const sb::DecisionWrite& write, std::string (*message)(const sb::Row&, std::int64_t))
{
    QV_TRY(auto written, sb::write_user_decision(write));
    Decision out;
    out.outcome = written.outcome;
    out.user = written.outcome == DecisionOutcome::refused ? sb::Row() : written.user;
    if (written.outcome == DecisionOutcome::changed && message != nullptr)
        out.user_message = message(written.user, write.user);
    return out;
}

} // namespace

std::optional<PremiumTerm> PremiumTerm::from_code(std::string_view code)
{
    PremiumTerm term;
    if (code == "life") {
        term.kind = Kind::lifetime;
        return term;
    }
    if (code.empty() || code.front() != 'm')
        return std::nullopt;
    const auto digits = code.substr(1);
    if (digits.empty())
        return term; // "m" alone is one month
    int n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 120)
        return std::nullopt;
    term.months = n;
    return term;
}

year_month_day add_months(year_month_day base, int months)
{
    const int index = static_cast<int>(static_cast<unsigned>(base.month())) - 1 + months;
    int year_offset = index / 12;
    int month = index % 12;
    if (month < 0) {
        month += 12;
        year_offset -= 1;
    }
    const year y = base.year() + std::chrono::years(year_offset);
    const auto m = std::chrono::month(static_cast<unsigned>(month + 1));
    const auto last = year_month_day_last(y, month_day_last(m)).day();
    return {y, m, std::min(base.day(), last)};
}

year_month_day local_today(const Clock& clock)
{
    const std::time_t now = system_clock::to_time_t(clock.system_now());
    std::tm local{};
    localtime_r(&now, &local);
    return {year(local.tm_year + 1900),
            std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
            day(static_cast<unsigned>(local.tm_mday))};
}

std::optional<std::string> premium_expiry(const PremiumTerm& term, const Clock& clock)
{
    if (term.kind == PremiumTerm::Kind::lifetime)
        return std::nullopt;
    const auto last =
        term.kind == PremiumTerm::Kind::date ? term.day : add_months(local_today(clock), term.months);
    return fmt::format("{:04}-{:02}-{:02}T23:59:59",
                       static_cast<int>(last.year()),
                       static_cast<unsigned>(last.month()),
                       static_cast<unsigned>(last.day()));
}

std::string premium_duration_label(const PremiumTerm& term)
{
    switch (term.kind) {
    case PremiumTerm::Kind::lifetime:
        return "lifetime";
    case PremiumTerm::Kind::date:
        return fmt::format("fino al {:02}/{:02}/{:04}",
                           static_cast<unsigned>(term.day.day()),
                           static_cast<unsigned>(term.day.month()),
                           static_cast<int>(term.day.year()));
    case PremiumTerm::Kind::months:
        break;
    }
    if (term.months == 12)
        return "annuale";
    if (term.months == 1)
        return "1 mese";
    return std::to_string(term.months) + " mesi";
}

std::string display_name(const sb::Row& user)
{
    if (!user.is_object())
        return "utente";
    std::string name = text_of(user, "first_name");
    if (const auto last = text_of(user, "last_name"); !last.empty())
        name += (name.empty() ? "" : " ") + last;
    if (!name.empty())
        return name;
    if (const auto username = text_of(user, "username"); !username.empty())
        return "@" + username;
    if (const auto id = user.find("telegram_id"); id != user.end() && id->is_number_integer())
        return std::to_string(id->get<std::int64_t>());
    return "utente";
}

Result<RequestOutcome> submit_request(std::int64_t user,
                                      const std::string& first_name,
                                      const std::string& last_name,
                                      const std::string& username,
                                      const std::string& text)
{
    sb::RegistrationRequest request;
    request.user = user;
    request.first_name = text::trimmed_unicode(first_name);
    request.last_name = text::trimmed_unicode(last_name);
    request.username = text::trimmed_unicode(username);
    request.text = text;
    std::string excerpt = text::first_code_points(text, 180);
    if (excerpt.size() < text.size())
        excerpt += "...";
    request.notice_message = "Utente " + std::to_string(user) + ": " + excerpt;
    return sb::write_registration_request(request);
}

Result<Decision> approve(const Actor& actor, std::int64_t user)
{
    const bool automatic = actor.kind == Actor::Kind::system;
    auto write =
        write_for(actor, user, sb::UserChange::approve, automatic ? "autoapprova_sistema" : "approve");
    write.mark_registration_read = true;
    if (automatic)
        write.role = sb::kRoleUser;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "✅ Complimenti " + at_username(row, id) +
               ", la tua richiesta è stata **accettata**! Benvenuto 🙂";
    });
}

Result<Decision> reject(const Actor& actor, std::int64_t user)
{
    auto write = write_for(actor, user, sb::UserChange::reject, "reject");
    write.mark_registration_read = true;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "❌ " + at_username(row, id) + ", la tua richiesta è stata _rifiutata_ e sei stato bannato.";
    });
}

Result<Decision> delete_request(const Actor& actor, std::int64_t user)
{
    auto write = write_for(actor, user, sb::UserChange::delete_request, "delete");
    write.mark_registration_read = true;
    return run(write, [](const sb::Row& row, std::int64_t id) {
        return "⚠️ " + at_username(row, id) +
               ", la tua richiesta è stata _eliminata_ dall’amministrazione.";
    });
}

Result<Decision> set_role(const Actor& actor, std::int64_t user, int role)
{
    if (role < sb::kRoleUser || role > sb::kRoleAdmin)
        return Error(ErrorCode::invalid_argument, "ruolo non valido: " + std::to_string(role));
    auto write = write_for(actor, user, sb::UserChange::role, "change_role");
    write.role = role;
    return run(write, nullptr);
}

Result<Decision> give_premium(const Actor& actor,
                              std::int64_t user,
                              const PremiumTerm& term,
                              const std::string& log_action,
                              const Clock& clock)
{
    auto write = write_for(actor, user, sb::UserChange::premium, log_action);
    write.lifetime = term.kind == PremiumTerm::Kind::lifetime;
    write.expires_at = premium_expiry(term, clock);
    const std::string duration = premium_duration_label(term);
    write.premium_notice = [duration, user](const sb::Row& row) {
        return "⭐ Utente diventato Premium\n\n👤 " + display_name(row) + "\n🆔 " + std::to_string(user) +
               "\n📅 Durata: " + duration;
    };
    return run(write, nullptr);
}

Result<Decision> set_banned(const Actor& actor, std::int64_t user, bool banned)
{
    return run(
        write_for(
            actor, user, banned ? sb::UserChange::ban : sb::UserChange::unban, banned ? "ban" : "unban"),
        nullptr);
}

Result<Decision> make_normal(const Actor& actor, std::int64_t user)
{
    auto write = write_for(actor, user, sb::UserChange::role, "downgrade_normal");
    write.role = sb::kRoleUser;
    return run(write, nullptr);
}

const char* outcome_name(DecisionOutcome outcome)
{
    switch (outcome) {
    case DecisionOutcome::changed:
        return "changed";
    case DecisionOutcome::unchanged:
        return "unchanged";
    case DecisionOutcome::not_found:
        return "not_found";
    case DecisionOutcome::refused:
        return "refused";
    }
    return "unknown";
}

} // namespace qv::bot::admin
