/*
 * Turns JSON records and progress maps into what the page shows: texts, colours, categories,
 * layout sizes and parsed input. The functions keep no state beyond constant tables. For results,
 * status and confidence give a colour state and the state gives a category, unless a row carries
 * counters, which name its categories directly; the filters then decide whether the row is visible
 * and which category colours it. For the header, live statistics can be merged into a snapshot,
 * from which the counts and lines are built.
 */
#include "pages/skip_intro/skip_intro_view.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "media/writeback/caption_backfill.h"

namespace qv::pages::skip_intro {

namespace {

namespace sm = storage::media;

std::int64_t count_of(const SkipRecord& row, std::string_view key)
{
    return sm::skip_intro_int(row, key);
}

std::int64_t in_map(const SkipRecord& row, std::string_view map, std::string_view key)
{
    const auto it = row.find(map);
    if (it == row.end() || !it->is_object())
        return 0;
    return sm::skip_intro_int(*it, key);
}

std::int64_t list_size(const SkipRecord& row, std::string_view key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_array() ? static_cast<std::int64_t>(it->size()) : 0;
}

// The minimum is a floor applied after scaling: 1500 with a minimum of 1220 gives 1500 at scale
// 1.0, but 1220 at 0.8, where the scaled value is only 1200.
int px_at(double scale, int value, int minimum)
{
    return std::max(minimum, static_cast<int>(std::lround(value * scale)));
}

std::int64_t half_even(double value)
{
    return static_cast<std::int64_t>(std::nearbyint(value)); // the default rounding mode: halves to even
}

// Tells a real zero from no value at all. Null, a missing field and non-numeric text give false; a
// number held as text passes, with spaces around it too.
bool has_number(const SkipRecord& row, std::string_view key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return false;
    if (it->is_number())
        return true;
    if (it->is_string()) {
        bool ok = false;
        QString::fromStdString(it->get<std::string>()).trimmed().toDouble(&ok);
        return ok;
    }
    return false;
}

// The html has to be escaped by the caller. The two-argument arg fills both places in one pass, so
// a %1 inside a log line stays plain text.
QString bold(const QString& colour, const QString& html)
{
    return QStringLiteral("<span style='color:%1; font-weight:700'>%2</span>").arg(colour, html);
}

} // namespace

SkipRecord record_of(const QVariantMap& map)
{
    const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    return SkipRecord::parse(bytes.toStdString(), nullptr, false);
}

// Parsing is told not to throw, so a failure gives a value that is not an array, and the caller
// gets an empty array in its place.
SkipRecord records_of(const QVariantList& list)
{
    const QByteArray bytes = QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact);
    SkipRecord out = SkipRecord::parse(bytes.toStdString(), nullptr, false);
    return out.is_array() ? out : SkipRecord::array();
}

// The total is raised to 1 first, which avoids a division by zero and keeps the bounds of the
// clamp in order. 0 of 0 reads 0/1 (0%), and 12 of 10 reads 10/10 (100%). Halves go to the even
// number: 1 of 8 is 12.5 and shows 12, 3 of 8 is 37.5 and shows 38.
SkipBar skip_progress_bar(const QString& label, std::int64_t done, std::int64_t total)
{
    total = std::max<std::int64_t>(1, total);
    done = std::clamp<std::int64_t>(done, 0, total);
    const auto percent = half_even(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    return {static_cast<int>(percent),
            QStringLiteral("%1: %2/%3 (%4%)").arg(label).arg(done).arg(total).arg(percent)};
}

QString skip_intro_log_html(const QString& text)
{
    const QString escaped = text.toHtmlEscaped();
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("parallelismo adattivo"))) {
        QString colour = QStringLiteral("#1556C0");
        // Searched in the raw text, because escaping rewrites the > sign.
        const int arrow = text.indexOf(QLatin1String("->"));
        if (arrow >= 1 && arrow + 2 < text.size()) {
            const QChar before = text.at(arrow - 1);
            const QChar after = text.at(arrow + 2);
            // Only the characters touching the arrow are read, each as one digit. 2->4 is green,
            // 3->2 amber, and 2->1 red because the limit is down to one; 2->2 stays blue, as does
            // an arrow with spaces around it.
            if (before.isDigit() && after.isDigit()) {
                const int old_limit = before.digitValue();
                const int new_limit = after.digitValue();
                if (new_limit > old_limit)
                    colour = QStringLiteral("#0B7A3B");
                else if (new_limit < old_limit)
                    colour = new_limit > 1 ? QStringLiteral("#B45309") : QStringLiteral("#B42318");
            }
        }
        return bold(colour, escaped);
    }
    // Red words are tested before amber ones, so a line with both errore and warning is red.
    for (const char* word : {"flood", "errore", "failed"})
        if (lower.contains(QLatin1String(word)))
            return bold(QStringLiteral("#B42318"), escaped);
    for (const char* word : {"warning", "pipeline lenta", "risorse"})
        if (lower.contains(QLatin1String(word)))
            return bold(QStringLiteral("#B45309"), escaped);
    return escaped;
}

// The three thresholds are independent: at scale 1.0 the layout is compact below 1500, has three
// columns below 1350 and hides the scene hint below 1180. A width of 1400 is therefore compact but
// still has six columns.
SkipResponsive skip_responsive_layout(int width, double scale)
{
    SkipResponsive out;
    out.compact = width < px_at(scale, 1500, 1220);
    out.columns = width < px_at(scale, 1350, 1120) ? 3 : 6;
    out.header_height = out.columns == 3 ? px_at(scale, 216, 206) : px_at(scale, 154, 144);
    if (out.compact) {
        out.vertical = true;
        out.splitter_min_height = px_at(scale, 760, 620);
        out.sizes = {px_at(scale, 430, 350), px_at(scale, 300, 250)};
        out.log_hint = QStringLiteral("Pannello compatto: resta sotto alla scena centrale.");
    } else {
        out.vertical = false;
        out.splitter_min_height = px_at(scale, 460, 360);
        // Here the sizes follow the width, 1120 and 480 for 1600; in the compact case they depend
        // on the scale alone.
        out.sizes = {std::max(1, static_cast<int>(width * 0.70)),
                     std::max(1, static_cast<int>(width * 0.30))};
        out.log_hint = QStringLiteral(
            "Serve per capire cosa sta facendo il Radar; i risultati veri sono nella scena centrale.");
    }
    out.scene_hint_visible = width >= px_at(scale, 1180, 980);
    return out;
}

SkipAccounts skip_account_note(std::int64_t accounts, bool user_connected)
{
    // The connected account is added on top of the list, so an empty list with a connected user
    // gives 1 and not the fallback note.
    if (user_connected)
        return {accounts + 1, QStringLiteral(" <span style='color:#64748B'>(include account attivo)</span>")};
    if (accounts == 0)
        return {0, QStringLiteral(" <span style='color:#64748B'>(fallback locale/mock)</span>")};
    return {accounts, {}};
}

// Takes in jobs as well as results: 2 not_found results, 1 fallback_required job and 3 failed jobs
// give 6.
std::int64_t skip_not_found_count(const SkipRecord& snapshot)
{
    return in_map(snapshot, "result_quality", "not_found") + in_map(snapshot, "jobs", "fallback_required") +
           in_map(snapshot, "jobs", "failed");
}

// Live values win only when they hold something. A live count of 0 leaves the number of the
// snapshot, so this path cannot bring a count back to 0. The two maps are replaced whole and not
// key by key: a key that only the old map had is gone afterwards.
SkipRecord merge_skip_live_stats(SkipRecord snapshot, const SkipRecord& live)
{
    if (!snapshot.is_object())
        snapshot = SkipRecord::object();
    if (!live.is_object() || live.empty())
        return snapshot;
    for (const char* key : {"series_count", "season_count", "episode_count"})
        if (count_of(live, key) != 0)
            snapshot[key] = count_of(live, key);
    for (const char* key : {"jobs", "result_quality"})
        if (const auto it = live.find(key); it != live.end() && it->is_object() && !it->empty())
            snapshot[key] = *it;
    return snapshot;
}

QString skip_fmt_int(std::int64_t value)
{
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in where the digits still to come are a multiple of three: 1234567 gets one
        // before the 2 and one before the 5, giving 1.234.567. The test on i keeps 123456 from
        // starting with a dot.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += '.';
        out += digits[i];
    }
    return QString::fromStdString((negative ? "-" : "") + out);
}

SkipSnapshotView
skip_snapshot_view(const SkipRecord& snapshot, const QString& fallback_library_name, bool user_connected)
{
    SkipSnapshotView view;
    QString name = QString::fromStdString(sm::skip_intro_text(snapshot, "library_name"));
    if (name.isEmpty())
        name = fallback_library_name;
    const auto accounts = skip_account_note(list_size(snapshot, "accounts"), user_connected);
    view.episodes = count_of(snapshot, "episode_count");
    view.pending = in_map(snapshot, "jobs", "pending");
    view.certain = in_map(snapshot, "result_quality", "certain");
    view.near = in_map(snapshot, "result_quality", "near");
    view.doubtful = in_map(snapshot, "result_quality", "doubtful");
    view.not_found = skip_not_found_count(snapshot);
    // Doubtful results count as ready too: 10 certain, 3 near and 2 doubtful give 15.
    view.ready = view.certain + view.near + view.doubtful;
    view.summary =
        QStringLiteral("<b>%1</b> - %2 serie / %3 stagioni / %4 episodi - canali %5 - account %6%7")
            .arg(name.toHtmlEscaped())
            .arg(count_of(snapshot, "series_count"))
            .arg(count_of(snapshot, "season_count"))
            .arg(view.episodes)
            .arg(list_size(snapshot, "channels"))
            .arg(accounts.count)
            .arg(accounts.note);
    view.player_line =
        QStringLiteral("Pronti player/API: <b>%1</b> - Stop/Riavvia continua dai pending: <b>%2</b>")
            .arg(view.ready)
            .arg(view.pending);
    view.process_text =
        QStringLiteral("Pronto. La coda e' persistente: se premi Stop e poi Avvia, Quiverly continua dai "
                       "pending (%1) e non ripete i risultati gia' catalogati (%2).")
            .arg(view.pending)
            .arg(view.ready);
    return view;
}

// ---- results

QString skip_quality_state(const SkipRecord& row)
{
    const QString status = QString::fromStdString(sm::skip_intro_text(row, "status")).toLower();
    const double confidence = sm::skip_intro_real(row, "confidence");
    // The order of the tests is the rule. These three statuses are red at any confidence; after
    // them, anything below 0.7 is orange, even when approved. From 0.7 up an approved row is
    // green, while other rows need 0.8. What remains is blue, such as an unapproved row at 0.75.
    if (status == QLatin1String("failed") || status == QLatin1String("rejected") ||
        status == QLatin1String("fallback_required"))
        return QStringLiteral("red");
    if (status == QLatin1String("low_confidence") || confidence < 0.7)
        return QStringLiteral("orange");
    if (status == QLatin1String("approved") || confidence >= 0.8)
        return QStringLiteral("green");
    return QStringLiteral("blue");
}

QString skip_category_from_state(const QString& state)
{
    if (state == QLatin1String("green"))
        return QStringLiteral("certain");
    if (state == QLatin1String("blue"))
        return QStringLiteral("near");
    if (state == QLatin1String("red"))
        return QStringLiteral("not_found");
    // Reached by orange and by any state not named above.
    return QStringLiteral("doubtful");
}

QString skip_result_category(const SkipRecord& row)
{
    return skip_category_from_state(skip_quality_state(row));
}

// An unknown key is never enabled, and set ignores it, so a new category has to be added to both
// as well as to skip_category_keys.
bool SkipFilters::on(const QString& key) const
{
    if (key == QLatin1String("certain"))
        return certain;
    if (key == QLatin1String("near"))
        return near;
    if (key == QLatin1String("doubtful"))
        return doubtful;
    if (key == QLatin1String("not_found"))
        return not_found;
    return false;
}

void SkipFilters::set(const QString& key, bool value)
{
    if (key == QLatin1String("certain"))
        certain = value;
    else if (key == QLatin1String("near"))
        near = value;
    else if (key == QLatin1String("doubtful"))
        doubtful = value;
    else if (key == QLatin1String("not_found"))
        not_found = value;
}

const QList<QString>& skip_category_keys()
{
    static const QList<QString> keys{QStringLiteral("certain"),
                                     QStringLiteral("near"),
                                     QStringLiteral("doubtful"),
                                     QStringLiteral("not_found")};
    return keys;
}

// A row with counters, such as a series total, can belong to several categories: certain 5, near 0
// and doubtful 2 give certain and doubtful. If no counter is above 0, failed jobs make the row
// not_found, and otherwise status and confidence choose one category. The list is never empty, so
// skip_row_state always has a category to go by.
std::vector<QString> skip_result_categories_for_row(const SkipRecord& row)
{
    static const std::pair<const char*, const char*> counters[] = {{"certain_results", "certain"},
                                                                   {"near_results", "near"},
                                                                   {"doubtful_results", "doubtful"},
                                                                   {"not_found_results", "not_found"}};
    bool any = false;
    std::vector<QString> out;
    for (const auto& [field, key] : counters)
        if (row.contains(field)) {
            any = true;
            if (count_of(row, field) > 0)
                out.emplace_back(QString::fromLatin1(key));
        }
    if (any && !out.empty())
        return out;
    if (count_of(row, "failed_jobs") > 0)
        return {QStringLiteral("not_found")};
    return {skip_result_category(row)};
}

bool skip_row_visible(const SkipRecord& row, const SkipFilters& filters)
{
    const auto categories = skip_result_categories_for_row(row);
    return std::any_of(categories.begin(), categories.end(), [&](const QString& c) { return filters.on(c); });
}

QString skip_row_state(const SkipRecord& row, const SkipFilters& filters)
{
    const auto all = skip_result_categories_for_row(row);
    std::vector<QString> enabled;
    std::copy_if(
        all.begin(), all.end(), std::back_inserter(enabled), [&](const QString& c) { return filters.on(c); });
    // The worst enabled category sets the colour: a row with certain and doubtful is orange, but
    // green once doubtful is filtered out. If none of its categories is enabled, all of them are
    // used.
    const auto& chosen = enabled.empty() ? all : enabled;
    const auto has = [&](const char* key) {
        return std::find(chosen.begin(), chosen.end(), QLatin1String(key)) != chosen.end();
    };
    if (has("not_found"))
        return QStringLiteral("red");
    if (has("doubtful"))
        return QStringLiteral("orange");
    if (has("near"))
        return QStringLiteral("blue");
    return QStringLiteral("green");
}

SkipRowColors skip_row_colors(const QString& state, bool dark)
{
    struct Pair
    {
        const char* light_bg;
        const char* light_fg;
        const char* dark_bg;
        const char* dark_fg;
    };

    static const std::map<QString, Pair> table{
        {QStringLiteral("green"), {"#EAF8EF", "#0B5F2A", "#102d1c", "#22c55e"}},
        {QStringLiteral("blue"), {"#EEF5FF", "#1556C0", "#10284a", "#38bdf8"}},
        {QStringLiteral("orange"), {"#FFF6E8", "#9A5B08", "#3a2608", "#f59e0b"}},
        {QStringLiteral("red"), {"#FDECEC", "#A52525", "#3b1218", "#fb7185"}},
    };
    static const Pair neutral{"#FFFFFF", "#13213A", "#172033", "#e5eefc"};
    const auto it = table.find(state);
    const Pair& p = it == table.end() ? neutral : it->second;
    return dark ? SkipRowColors{QString::fromLatin1(p.dark_bg), QString::fromLatin1(p.dark_fg)}
                : SkipRowColors{QString::fromLatin1(p.light_bg), QString::fromLatin1(p.light_fg)};
}

// Groups the seasons into one row per series, in the order in which the series first appear; the
// seasons of a series need not be adjacent. The index holds positions and not references, because
// push_back may move the rows.
std::vector<SkipRecord> skip_series_rows(const std::vector<SkipRecord>& summaries)
{
    std::vector<SkipRecord> rows;
    std::map<std::string, std::size_t> index;
    std::map<std::string, std::pair<double, int>> confidences;
    for (const auto& season : summaries) {
        // Seasons without a key are grouped by title, and those with neither share one row titled
        // with a dash.
        std::string key = sm::skip_intro_text(season, "series_key");
        if (key.empty())
            key = sm::skip_intro_text(season, "series_title");
        auto [it, fresh] = index.try_emplace(key, rows.size());
        if (fresh) {
            std::string title = sm::skip_intro_text(season, "series_title");
            if (title.empty())
                title = key.empty() ? "-" : key;
            SkipRecord row = SkipRecord::object();
            row["library_id"] = season.value("library_id", SkipRecord());
            row["series_id"] = season.value("series_id", SkipRecord());
            const auto own_key = sm::skip_intro_text(season, "series_key");
            row["series_key"] = own_key.empty() ? key : own_key;
            row["series_title"] = title;
            row["season_count"] = 0;
            for (const char* sum : {"total_jobs",
                                    "detected_jobs",
                                    "failed_jobs",
                                    "certain_results",
                                    "near_results",
                                    "doubtful_results",
                                    "not_found_results"})
                row[sum] = 0;
            row["avg_confidence"] = nullptr;
            rows.push_back(std::move(row));
        }
        SkipRecord& row = rows[it->second];
        row["season_count"] = row["season_count"].get<std::int64_t>() + 1;
        // Has to name only fields that the loop above set to 0, as reading an integer from a field
        // never set would throw.
        for (const char* sum : {"total_jobs",
                                "detected_jobs",
                                "failed_jobs",
                                "certain_results",
                                "near_results",
                                "doubtful_results",
                                "not_found_results"})
            row[sum] = row[sum].get<std::int64_t>() + count_of(season, sum);
        // The sum and the count stay outside the row, so the row holds a proper mean after each
        // season. Seasons without a number are skipped: 0.9, null and 0.7 give 0.8. Each season
        // weighs the same whatever its number of jobs, and with no number at all the field stays
        // null, which skip_confidence_text shows as a dash.
        if (has_number(season, "avg_confidence")) {
            auto& [total, n] = confidences[key];
            total += sm::skip_intro_real(season, "avg_confidence");
            ++n;
            row["avg_confidence"] = total / n;
        }
    }
    return rows;
}

QString skip_confidence_text(const SkipRecord& row, std::string_view key)
{
    if (!has_number(row, key))
        return QStringLiteral("-");
    return QString::number(sm::skip_intro_real(row, key), 'f', 2);
}

QString skip_filter_text(const SkipFilters& filters)
{
    static const std::pair<const char*, const char*> labels[] = {
        {"certain", "certi"}, {"near", "quasi certi"}, {"doubtful", "dubbi"}, {"not_found", "non trovati"}};
    QStringList on;
    for (const auto& [key, label] : labels)
        if (filters.on(QString::fromLatin1(key)))
            on << QString::fromLatin1(label);
    // The 4 is the number of labels above and has to change with them.
    if (on.size() == 4)
        return QStringLiteral("tutte le categorie");
    if (on.isEmpty())
        return QStringLiteral("nessuna categoria selezionata");
    return on.join(QStringLiteral(", "));
}

QString skip_result_explain(const QString& context,
                            std::size_t shown,
                            const std::vector<SkipRecord>& all_rows,
                            const SkipFilters& filters)
{
    std::map<QString, int> counts;
    // Each row counts once, by status and confidence, and the filters play no part, so the four
    // numbers add up to the total after the slash.
    for (const auto& row : all_rows)
        ++counts[skip_result_category(row)];
    const QString base = context.isEmpty() ? QStringLiteral("Seleziona una stagione completata.") : context;
    return base + QStringLiteral(" Visibili: %1/%2 (%3). Certi %4, quasi certi %5, dubbi %6, non trovati %7.")
                      .arg(shown)
                      .arg(all_rows.size())
                      .arg(skip_filter_text(filters))
                      .arg(counts[QStringLiteral("certain")])
                      .arg(counts[QStringLiteral("near")])
                      .arg(counts[QStringLiteral("doubtful")])
                      .arg(counts[QStringLiteral("not_found")]);
}

SkipCorrection skip_parse_correction(const QString& start, const QString& end)
{
    SkipCorrection out;
    bool start_ok = false;
    bool end_ok = false;
    out.start = QString(start).replace(QLatin1Char(','), QLatin1Char('.')).trimmed().toDouble(&start_ok);
    out.end = QString(end).replace(QLatin1Char(','), QLatin1Char('.')).trimmed().toDouble(&end_ok);
    if (!start_ok || !end_ok || !std::isfinite(out.start) || !std::isfinite(out.end))
        out.error = QStringLiteral("Valori non validi.");
    else if (out.end <= out.start)
        out.error = QStringLiteral("Il valore end deve essere maggiore di start.");
    return out;
}

// ---- captions

CaptionRateChoice caption_rate_choice(const QVariant& value)
{
    // An invalid or null value keeps the default. Text goes to the clamp as it is, other types as
    // a whole number, or as no number when the conversion fails. The flag is set above 120, so 120
    // itself leaves it off.
    int rate = media::writeback::DEFAULT_MSG_PER_MINUTE;
    if (value.isValid() && !value.isNull()) {
        if (value.type() == QVariant::String)
            rate = media::writeback::clamp_msg_per_minute(value.toString().toStdString());
        else {
            bool ok = false;
            const auto number = value.toLongLong(&ok);
            rate = media::writeback::clamp_msg_per_minute(ok ? std::optional<std::int64_t>(number)
                                                             : std::nullopt);
        }
    }
    return {rate, rate > 120};
}

QString caption_label(const QString& task_type)
{
    return task_type == QLatin1String("caption_tmdb") ? QStringLiteral("TMDB") : QStringLiteral("Skip");
}

int caption_progress_rate(const QVariantMap& progress, int current)
{
    // A rate missing from the map reads as 0, so the current one is kept; the default is used only
    // when neither is above 0.
    const int rate = progress.value(QStringLiteral("msg_per_minute")).toInt();
    if (rate > 0)
        return rate;
    return current > 0 ? current : media::writeback::DEFAULT_MSG_PER_MINUTE;
}

// Missing counters show as 0, but a total of 0 drops the slash part: 5 processed reads 5/20 with a
// total of 20 and just 5 without one. The limit shown is the rate argument and not the value in
// the map.
QString caption_progress_text(const QVariantMap& progress, int rate)
{
    const auto number = [&](const char* key) {
        return progress.value(QString::fromLatin1(key)).toLongLong();
    };
    const auto total = number("total");
    const QString total_text = total != 0 ? QStringLiteral("/%1").arg(total) : QString();
    return QStringLiteral("Caption %1: %2%3 controllati, %4 modificati, %5 gia' ok, %6 errori, pending %7, "
                          "limite %8 msg/min.")
        .arg(caption_label(progress.value(QStringLiteral("task_type")).toString()))
        .arg(number("processed"))
        .arg(total_text)
        .arg(number("changed"))
        .arg(number("skipped"))
        .arg(number("failed"))
        .arg(number("pending"))
        .arg(rate);
}

} // namespace qv::pages::skip_intro
