#include "pages/settings/bot_fleet/workers/bot_loop_worker.h"

#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/loop.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_tokens.h"
#include "mtproto/errors.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;

/// The job's result, or the failure as "kind: message" (the exception never leaves the loop).
struct Outcome
{
    json result;
    std::string error;
};

Awaitable<Outcome> guarded(Awaitable<json> work, std::shared_ptr<std::promise<void>> ended)
{
    // Awaited into named locals: class-type temporaries inside a co_await expression break under GCC 12.
    Outcome out;
    try {
        json result = co_await std::move(work);
        out.result = std::move(result);
    } catch (const std::exception& e) {
        out.error = mtproto::error_text(e);
    } catch (...) {
        out.error = "Error: unknown failure";
    }
    ended->set_value();
    co_return out;
}

/// Holds its inputs in its own frame: the job may outlive the worker that waited for it.
Awaitable<json> metadata_job(std::shared_ptr<const identities::BotChannelServices> services,
                             std::vector<std::string> tokens,
                             std::shared_ptr<mtproto::Client> client)
{
    if (!services)
        throw std::runtime_error("servizi bot non disponibili");
    constexpr int kBotsAtOnce = 4;
    std::vector<json> records =
        co_await identities::resolve_bot_metadata(*services, std::move(tokens), client.get(), kBotsAtOnce);
    json out = json::array();
    for (auto& record : records)
        out.push_back(std::move(record));
    co_return out;
}

/// Every text of `value` with the secrets redacted: rows and results carry Telegram's and the bot starts'
/// own words, which may quote a token.
void redact_texts(json& value, const std::vector<std::string>& secrets)
{
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (const auto& secret : secrets)
            if (!secret.empty())
                text = identities::redact_token(text, secret);
        value = std::move(text);
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value)
            redact_texts(item, secrets);
    }
}

} // namespace

/// What the loop's callbacks reach the worker through: cleared when the worker goes, so a job that
/// outlived its wait emits nothing into a destroyed object.
struct BotLoopWorker::Relay
{
    std::mutex mutex;
    BotLoopWorker* worker = nullptr;
};

BotLoopWorker::BotLoopWorker(QObject* parent,
                             std::shared_ptr<mtproto::Client> client,
                             std::shared_ptr<Loop> loop,
                             std::chrono::milliseconds bound,
                             Job job,
                             std::vector<std::string> secrets)
    : QThread(parent)
    , m_client(std::move(client))
    , m_loop(std::move(loop))
    , m_bound(bound)
    , m_job(std::move(job))
    , m_secrets(std::move(secrets))
    , m_relay(std::make_shared<Relay>())
{
    qRegisterMetaType<nlohmann::json>();
    m_relay->worker = this;
}

BotLoopWorker::~BotLoopWorker()
{
    {
        const std::lock_guard lock(m_relay->mutex);
        m_relay->worker = nullptr;
    }
    wait();
}

std::string BotLoopWorker::redacted(std::string text) const
{
    for (const auto& secret : m_secrets)
        if (!secret.empty())
            text = identities::redact_token(text, secret);
    return text;
}

void BotLoopWorker::run()
{
    if (!m_client || !m_loop) {
        Q_EMIT done(json(), QString::fromUtf8(kNoTelegramClient));
        return;
    }
    if (!m_precheck.empty()) {
        Q_EMIT done(json(), QString::fromStdString(m_precheck));
        return;
    }
    identities::RunCallbacks callbacks;
    const std::shared_ptr<Relay> relay = m_relay;
    const std::vector<std::string> secrets = m_secrets;
    callbacks.progress = [relay, secrets = m_secrets](int finished, int total, const json& row) {
        json shown = row;
        redact_texts(shown, secrets);
        const std::lock_guard lock(relay->mutex);
        if (relay->worker != nullptr)
            Q_EMIT relay->worker->progress(finished, total, shown);
    };
    callbacks.status = [relay, secrets](const std::string& text) {
        if (text.empty())
            return;
        std::string shown = text;
        for (const auto& secret : secrets)
            if (!secret.empty())
                shown = identities::redact_token(shown, secret);
        const std::lock_guard lock(relay->mutex);
        if (relay->worker != nullptr)
            Q_EMIT relay->worker->message(QString::fromStdString(shown));
    };
    json result;
    std::string error;
    try {
        Awaitable<json> job = m_job(callbacks);
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> end = ended->get_future();
        auto outcome = m_loop->submit(guarded(std::move(job), ended), m_bound);
        if (!outcome.ok()) {
            error = std::string(error_code_name(outcome.error().code)) + ": " + outcome.error().message;
            if (outcome.error().code == ErrorCode::timeout) {
                // The coroutine still writes to the registries: its kind stays taken until it ends.
                Q_EMIT overdue(QString::fromStdString(redacted(error)));
                while (end.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
                       m_loop->running()) {
                }
                error += kOverdueEnd;
            }
        } else if (!outcome->error.empty()) {
            error = std::move(outcome->error);
        } else {
            result = std::move(outcome->result);
        }
    } catch (const std::exception& e) {
        error = mtproto::error_text(e);
    }
    if (!error.empty())
        result = json();
    redact_texts(result, m_secrets);
    Q_EMIT done(result, QString::fromStdString(redacted(error)));
}

BotMetadataWorker::BotMetadataWorker(QObject* parent,
                                     std::shared_ptr<mtproto::Client> client,
                                     std::shared_ptr<Loop> loop,
                                     std::shared_ptr<const identities::BotChannelServices> services,
                                     std::vector<std::string> tokens,
                                     std::chrono::milliseconds bound)
    : BotLoopWorker(
          parent,
          client,
          std::move(loop),
          bound,
          [services, tokens, client](const identities::RunCallbacks&) {
              return metadata_job(services, tokens, client);
          },
          tokens)
{
    setObjectName(QStringLiteral("bot-metadata"));
}

} // namespace qv::pages::settings::bot_fleet
