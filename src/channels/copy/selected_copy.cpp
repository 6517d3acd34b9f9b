#include "channels/copy/selected_copy.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/time_format.h"
#include "channels/copy/copy_rules.h"
#include "channels/copy/copy_scheduler.h"
#include "channels/copy/copy_send.h"
#include "file_manager/index_access.h"
#include "mtproto/peer_id.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"

namespace qv::channels::copy {

namespace {

namespace sch = identities::scheduler;
using nlohmann::json;

constexpr int kMaxAttempts = 3;
constexpr int kRestEvery = 25;
constexpr auto kRest = std::chrono::milliseconds(1500);
constexpr auto kPauseStep = std::chrono::milliseconds(300);

auto logger()
{
    return log::get("selected_copy");
}

std::string text_value(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    if (value.is_number())
        return fmt::format("{}", value.get<double>());
    return {};
}

std::string text_at(const json& record, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const auto it = record.find(key);
        if (it != record.end()) {
            auto text = text_value(*it);
            if (!text::trim_unicode(text).empty())
                return std::string(text::trim_unicode(text));
        }
    }
    return {};
}

std::string kind_of_text(std::string kind)
{
    kind = text::to_lower(text::trim_unicode(kind));
    return kind == "user" || kind == "group" ? kind : "channel";
}

CopyDestination destination_of(const json& record, const std::string& kind, const std::string& label)
{
    CopyDestination out;
    if (!record.is_object()) {
        out.kind = kind_of_text(kind);
        out.peer_id = text_value(record);
        out.title = label.empty() ? out.peer_id : label;
        return out;
    }
    const auto typed = text_at(record, {"kind"});
    out.kind = kind_of_text(typed.empty() ? kind : typed);
    out.peer_id = text_at(record, {"peer_id", "channel_id"});
    out.title = text_at(record, {"display_name", "title"});
    if (out.title.empty())
        out.title = label.empty() ? out.peer_id : label;
    out.username = text_at(record, {"username"});
    if (const auto hash = parse_int64(text_at(record, {"access_hash"})))
        out.access_hash = *hash;
    out.entity_type = text::to_lower(text_at(record, {"entity_type"}));
    return out;
}

/// The destination's id as a number: bare digits, a -100 or - form reduced to its digits.
std::optional<std::int64_t> bare_number(const std::string& peer_id)
{
    return parse_int64(storage::bare_channel_id(peer_id));
}

struct Resolved
{
    mtproto::InputPeer peer;
    std::string title;
};

} // namespace

std::string destination_prefix(const std::string& kind)
{
    if (kind == "user")
        return "[Invia a utente]";
    if (kind == "group")
        return "[Invia a gruppo]";
    return "[Invia a canale]";
}

std::vector<CopyDestination>
destinations_from_json(const json& value, std::string default_kind, std::string default_label)
{
    std::vector<CopyDestination> out;
    if (value.is_array()) {
        for (const auto& item : value)
            out.push_back(destination_of(item, default_kind, default_label));
    } else if (!value.is_null()) {
        out.push_back(destination_of(value, default_kind, default_label));
    }
    return out;
}

CopyJob CopyJob::from_json(const json& value)
{
    CopyJob job;
    if (!value.is_object())
        return job;
    job.src_channel_id = text_at(value, {"src_channel_id"});
    job.src_message_id = parse_int64(text_at(value, {"src_message_id"})).value_or(0);
    const auto raw = [&](const char* key) {
        const auto it = value.find(key);
        return it == value.end() ? std::string() : text_value(*it);
    };
    job.source_caption = raw("source_caption");
    job.final_caption = raw("final_caption");
    job.file_name = raw("file_name");
    job.original_filename = raw("original_filename");
    if (const auto it = value.find("peso"); it != value.end() && it->is_number())
        job.peso = it->get<double>();
    else if (const auto peso = parse_int64(raw("peso")))
        job.peso = static_cast<double>(*peso);
    job.file_id = raw("file_id");
    job.date = raw("date");
    job.type = raw("type");
    job.ext = raw("ext");
    job.additional_info = raw("additional_info");
    job.relative_folder_path = raw("relative_folder_path");
    return job;
}

json CopyJob::to_json() const
{
    return json{{"src_channel_id", src_channel_id},
                {"src_message_id", src_message_id},
                {"source_caption", source_caption},
                {"final_caption", final_caption},
                {"file_name", file_name},
                {"original_filename", original_filename},
                {"peso", peso},
                {"file_id", file_id},
                {"date", date},
                {"type", type},
                {"ext", ext},
                {"additional_info", additional_info},
                {"relative_folder_path", relative_folder_path}};
}

namespace {

class SelectedRun
{
public:
    SelectedRun(SelectedCopyServices services,
                SelectedCopyRequest request,
                SelectedCopyEvents events,
                std::shared_ptr<BackupControl> control)
        : m_services(std::move(services))
        , m_request(std::move(request))
        , m_events(std::move(events))
        , m_control(std::move(control))
    {}

    static mtproto::Task<SelectedCopyResult> go(std::shared_ptr<SelectedRun> run) { co_return co_await run->run(); }

private:
    struct Kept
    {
        CopyJob job;
        mtproto::Message copy;
        std::string channel;
    };

    mtproto::Task<SelectedCopyResult> run()
    {
        const int destinations = std::max<int>(1, static_cast<int>(m_request.destinations.size()));
        m_total = static_cast<int>(m_request.jobs.size()) * destinations;
        if (m_total == 0 || m_request.destinations.empty()) {
            SelectedCopyResult none;
            none.message = "Nessun file selezionato.";
            co_return none;
        }
        m_prefix = destination_prefix(m_request.destinations.front().kind);
        say(fmt::format("{} Avvio copia server-side: {} invii", m_prefix, m_total));
        std::string escaped;
        try {
            for (std::size_t d = 0; d < m_request.destinations.size() && !m_control->stop_requested(); ++d)
                co_await copy_to(d);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted)
                throw;
            escaped = e.what();
        } catch (const std::exception& e) {
            escaped = e.what();
        }
        if (!escaped.empty())
            logger()->error("Errore in SelectedMessagesCopyWorker: {}", escaped);
        // The copies made before any failure are registered and counted all the same.
        const int kept = static_cast<int>(m_kept.size());
        co_await register_kept();
        SelectedCopyResult out;
        out.copied = m_copied;
        out.errors = m_errors;
        out.registered = m_registered;
        const bool registering = m_request.register_base_path.has_value() && m_kind == "channel";
        const std::string suffix =
            registering ? fmt::format(" Registrati nel File Manager: {}/{}.", m_registered, kept) : std::string();
        if (!escaped.empty()) {
            out.message = escaped + fmt::format(" Copiati {}/{}.{}", m_copied, m_total, suffix);
            out.errors += 1;
        } else if (m_control->stop_requested()) {
            out.message = fmt::format("Operazione interrotta. Copiati {}/{}.{} Errori: {}.", m_copied, m_total, suffix, out.errors);
        } else if (out.errors > 0) {
            out.message =
                fmt::format("Copia completata con errori. Copiati {}/{}.{} Errori: {}.", m_copied, m_total, suffix, out.errors);
        } else {
            out.success = true;
            out.message = fmt::format("Copia completata. Copiati {}/{}.{}", m_copied, m_total, suffix);
        }
        co_return out;
    }

    mtproto::Task<void> copy_to(std::size_t which)
    {
        const CopyDestination& destination = m_request.destinations[which];
        m_kind = destination.kind;
        m_prefix = destination_prefix(m_kind);
        say(m_prefix + " Risolvo destinazione\u2026");
        const Resolved resolved = co_await resolve(destination);
        m_target = resolved.peer;
        m_title = resolved.title;
        m_channel_text = std::to_string(resolved.peer.id);
        say(m_prefix + " Destinazione: \u201c" + m_title + "\u201d");
        CopyScheduler leases(m_services.scheduler, m_channel_text, "copy_selected_to_" + m_kind);
        for (const auto& job : m_request.jobs) {
            if (m_control->stop_requested())
                break;
            while (m_control->paused() && !m_control->stop_requested())
                co_await m_services.clock->sleep_for(kPauseStep);
            if (m_control->stop_requested())
                break;
            co_await copy_job(job, leases);
            if (m_processed % kRestEvery == 0 && m_processed < m_total && !m_control->stop_requested())
                co_await m_services.clock->sleep_for(kRest);
        }
    }

    mtproto::Task<Resolved> resolve(const CopyDestination& destination)
    {
        const auto number = bare_number(destination.peer_id);
        std::string username = destination.username;
        if (!username.empty() && username.front() != '@')
            username = "@" + username;
        std::vector<mtproto::PeerRef> candidates;
        if (destination.kind == "channel") {
            if (number)
                candidates.emplace_back(mtproto::marked_channel(*number));
        } else if (destination.kind == "user") {
            if (number && destination.access_hash != 0)
                co_return Resolved{mtproto::InputPeer{mtproto::PeerKind::user, *number, destination.access_hash},
                                   username.empty() ? destination.title : username};
            if (!username.empty())
                candidates.emplace_back(username);
            if (number)
                candidates.emplace_back(*number);
        } else {
            if (destination.entity_type == "chat" && number)
                co_return Resolved{mtproto::InputPeer{mtproto::PeerKind::chat, *number, 0}, destination.title};
            if (number && destination.access_hash != 0)
                co_return Resolved{mtproto::InputPeer{mtproto::PeerKind::channel, *number, destination.access_hash},
                                   destination.title};
            if (!username.empty())
                candidates.emplace_back(username);
            if (number) {
                candidates.emplace_back(mtproto::marked_channel(*number));
                candidates.emplace_back(*number);
            }
        }
        if (candidates.empty())
            throw std::runtime_error("destinazione Telegram non valida");
        std::exception_ptr last;
        for (const auto& candidate : candidates) {
            std::optional<mtproto::Entity> entity;
            try {
                entity = co_await m_services.client->get_entity(candidate);
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted)
                    throw;
                last = std::current_exception();
            } catch (const std::exception&) {
                last = std::current_exception();
            }
            if (entity) {
                Resolved out{mtproto::input_peer(*entity), destination.title};
                if (!std::holds_alternative<mtproto::User>(*entity))
                    out.title = mtproto::display_name(*entity);
                else if (!username.empty())
                    out.title = username;
                co_return out;
            }
        }
        std::rethrow_exception(last);
    }

    mtproto::Task<mtproto::InputPeer> source_peer(const std::string& channel)
    {
        if (storage::is_saved_messages_peer(channel))
            co_return co_await m_services.client->get_input_peer(mtproto::Self{});
        const std::string bare = storage::bare_channel_id(channel);
        if (const auto it = m_sources.find(bare); it != m_sources.end())
            co_return it->second;
        const auto number = parse_int64(bare);
        if (!number)
            throw std::runtime_error("canale sorgente non valido: " + channel);
        const mtproto::InputPeer peer = co_await m_services.client->get_input_peer(mtproto::marked_channel(*number));
        m_sources[bare] = peer;
        co_return peer;
    }

    /// One job: read, send once, then the caption edit; a flood wait retries only what is still undone.
    mtproto::Task<void> copy_job(const CopyJob& job, CopyScheduler& leases)
    {
        const std::string name = job.file_name.empty() ? std::to_string(job.src_message_id) : job.file_name;
        const sch::Candidate who = sch::Candidate(json{{"bot_label", sch::kClientLabel}, {"label", sch::kClientLabel}});
        const json about{{"src_channel", job.src_channel_id}, {"message_id", job.src_message_id}};
        std::optional<mtproto::Message> copy;
        bool edited = false;
        for (int attempt = 1; attempt <= kMaxAttempts && !m_control->stop_requested(); ++attempt) {
            std::optional<sch::LeaseHandle> lease = co_await leases.take(who, about, attempt);
            std::string error;
            std::optional<int> flood;
            try {
                if (!copy) {
                    const mtproto::InputPeer source = co_await source_peer(job.src_channel_id);
                    const std::vector<mtproto::MessageId> ids{static_cast<mtproto::MessageId>(job.src_message_id)};
                    const auto read = co_await m_services.client->get_messages(source, ids);
                    if (read.empty() || !read.front())
                        throw std::runtime_error(fmt::format(
                            "messaggio sorgente non trovato: {}/{}", job.src_channel_id, job.src_message_id));
                    copy = co_await copy_message_by_reference(*m_services.client, m_target, *read.front());
                }
                const bool same = storage::lf_line_ends(job.source_caption) == storage::lf_line_ends(job.final_caption);
                if (!same && !edited) {
                    if (copy->id == 0)
                        throw std::runtime_error("messaggio copiato ma id destinazione non disponibile");
                    mtproto::EditOptions edit;
                    edit.text = mtproto::FormattedText{job.final_caption, {}};
                    (void)co_await m_services.client->edit_message(m_target, copy->id, std::move(edit));
                    edited = true;
                }
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted)
                    throw;
                error = e.what();
            } catch (const std::exception& e) {
                flood = flood_seconds(e);
                error = e.what();
            }
            if (error.empty()) {
                co_await leases.success(who, about);
                co_await leases.release(lease, "done", "");
                ++m_copied;
                if (m_request.register_base_path && m_kind == "channel")
                    m_kept.push_back({job, *copy, m_channel_text});
                ++m_processed;
                emit_progress(name);
                say(fmt::format("{} Copiato {}/{}: {}", m_prefix, m_processed, m_total, name));
                co_return;
            }
            co_await leases.release(lease, "error", error);
            co_await leases.failure(who, about, attempt, error, flood.has_value());
            if (!flood) {
                ++m_errors;
                ++m_processed;
                emit_progress(name);
                say(fmt::format("{} Errore {}: {}", m_prefix, name, error));
                co_return;
            }
            const int wait = std::max(1, *flood);
            say(fmt::format("{} FloodWait {}s su {}", m_prefix, wait, name));
            co_await m_services.clock->sleep_for(std::chrono::seconds(wait));
            if (attempt == kMaxAttempts) {
                ++m_errors;
                ++m_processed;
                emit_progress(name);
                say(fmt::format("{} Troppi tentativi su {}, salto.", m_prefix, name));
            }
        }
    }

    mtproto::Task<void> register_kept()
    {
        if (m_kept.empty() || !m_services.index)
            co_return;
        say(m_prefix + " Registro le copie nel File Manager\u2026");
        std::vector<CopyRecord> records;
        for (const auto& kept : m_kept) {
            const CopyJob& job = kept.job;
            CopyRecord record;
            record.message_id = kept.copy.id != 0 ? std::to_string(kept.copy.id) : std::string();
            record.channel_id = kept.channel;
            record.peso = job.peso;
            if (const auto* document = kept.copy.document())
                record.file_id = std::to_string(document->id);
            else if (const auto* photo = kept.copy.photo())
                record.file_id = std::to_string(photo->id);
            else
                record.file_id = job.file_id;
            record.file_name = job.file_name;
            record.date = kept.copy.date.time_since_epoch().count() != 0
                              ? format_utc_time(kept.copy.date, "%Y-%m-%d %H:%M:%S")
                              : job.date;
            record.caption = job.final_caption;
            record.type = job.type.empty() ? "document" : job.type;
            record.ext = !job.ext.empty() ? job.ext : ext_of(job.file_name);
            record.additional_info = job.additional_info;
            record.base_folder = std::string(file_manager::ROOT_FOLDER_ID);
            record.segments = storage::virtual_path_segments(*m_request.register_base_path);
            for (auto& segment : storage::virtual_path_segments(job.relative_folder_path))
                record.segments.push_back(std::move(segment));
            records.push_back(std::move(record));
        }
        const auto started = m_services.clock->steady_now();
        auto index = m_services.index;
        std::function<RegistrationOutcome()> job = [index, records] { return index->register_copies(records); };
        const RegistrationOutcome outcome = co_await run_blocking<RegistrationOutcome>(*m_services.runner, std::move(job));
        m_registered = outcome.registered;
        m_errors += outcome.errors;
        const double seconds = std::chrono::duration<double>(m_services.clock->steady_now() - started).count();
        const std::string timing = fmt::format(" in {:.1f}s (cartelle {})", seconds, outcome.touched.size());
        if (outcome.errors > 0)
            say(fmt::format("{} Registrati {}/{} file, errori DB: {}{}", m_prefix, outcome.registered, records.size(),
                            outcome.errors, timing));
        else
            say(fmt::format("{} Registrati nel File Manager: {}/{}{}", m_prefix, outcome.registered, records.size(), timing));
        logger()->info("Registrazione copie File Manager completata records={} registered={} errors={} total_ms={} "
                       "touched_folders={}",
                       records.size(), outcome.registered, outcome.errors, static_cast<std::int64_t>(seconds * 1000),
                       outcome.touched.size());
    }

    void emit_progress(const std::string& name)
    {
        if (m_events.progress)
            m_events.progress(m_processed, m_total, m_title + ": " + name);
    }

    void say(const std::string& line)
    {
        logger()->info("{}", line);
        if (m_events.log)
            m_events.log(line);
    }

    SelectedCopyServices m_services;
    SelectedCopyRequest m_request;
    SelectedCopyEvents m_events;
    std::shared_ptr<BackupControl> m_control;
    std::map<std::string, mtproto::InputPeer> m_sources;
    mtproto::InputPeer m_target;
    std::string m_kind = "channel", m_prefix, m_title, m_channel_text;
    int m_total = 0, m_processed = 0, m_copied = 0, m_errors = 0, m_registered = 0;
    std::vector<Kept> m_kept;
};

} // namespace

mtproto::Task<SelectedCopyResult> run_selected_copy(SelectedCopyServices services,
                                                    SelectedCopyRequest request,
                                                    SelectedCopyEvents events,
                                                    std::shared_ptr<BackupControl> control)
{
    if (!control)
        control = std::make_shared<BackupControl>();
    auto run = std::make_shared<SelectedRun>(std::move(services), std::move(request), std::move(events), std::move(control));
    return SelectedRun::go(std::move(run));
}

} // namespace qv::channels::copy
