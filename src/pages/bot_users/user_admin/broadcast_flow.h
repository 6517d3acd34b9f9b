#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "base/result.h"
#include "bot/admin/broadcast.h"

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace qv::ui {
class Prompter;
}

// The users page's messages: "Scrivi" to one user and the broadcast to chosen roles. Both are outbox
// batches the bot's sender delivers, so the page only writes them, wakes the sender and reads how they
// stand; a broadcast found running when the page is built is shown and goes on. Reads and writes run on
// the flow's own workers. Thread: GUI.
namespace qv::pages::bot_users::user_admin {

struct ComposedMessage
{
    QString text;           // trimmed
    std::vector<int> roles; // ticked, 1..4
};

struct BroadcastServices
{
    /// The composing dialog: title, header (HTML), whether it asks for roles; none when cancelled.
    /// Default: MessageDialog.
    std::function<std::optional<ComposedMessage>(
        QWidget* parent, const QString& title, const QString& header, bool roles)>
        compose;
    // The outbox side; defaults: bot/admin/broadcast. They run on the workers.
    std::function<Result<bot::admin::BroadcastStart>(
        const std::vector<int>& roles, const std::string& text, const std::string& scope)>
        start;
    std::function<Result<bot::admin::BroadcastProgress>(std::int64_t batch)> progress;
    std::function<Result<int>(std::int64_t batch)> cancel;
    std::function<Result<std::int64_t>()> running;
    std::function<Result<bot::admin::DirectStart>(std::int64_t user, const std::string& text)> write;
    /// How often a running broadcast is read.
    int poll_ms = 300;
};

class BroadcastFlow final : public QObject
{
    Q_OBJECT

public:
    /// Fills `row` (the frame's progress row) with its label, bar and "Annulla invio"; `broadcast_button`
    /// is "Scrivi a ruoli", `status` the page's status line. `deliver` wakes the bot's sender and, for a
    /// batch other than 0, waits for it: (sent, reason).
    BroadcastFlow(QWidget* page,
                  ui::Prompter* prompter,
                  BroadcastServices services,
                  std::function<std::pair<bool, std::string>(std::int64_t batch)> deliver,
                  QFrame* row,
                  QPushButton* broadcast_button,
                  QLabel* status);
    ~BroadcastFlow() override;

    /// Reads whether a broadcast is running (another window, a killed one) and shows it going on.
    void resume_running();

    /// The page's scope (empty: every bot).
    void set_scope(const QString& bot_key) { m_scope = bot_key; }

    void _write_to_user(std::int64_t telegram_id,
                        const QString& first_name,
                        const QString& last_name,
                        const QString& username);
    void _on_broadcast_clicked();
    void _on_broadcast_progress(int done, int total, int sent, int failed);
    void _on_broadcast_finished(int sent, int failed, bool cancelled);
    void _cancel_broadcast();

    [[nodiscard]] std::int64_t batch() const { return m_batch; }

    [[nodiscard]] QLabel* label() const { return m_label; }

    [[nodiscard]] QProgressBar* bar() const { return m_bar; }

    [[nodiscard]] QPushButton* cancel_button() const { return m_cancel; }

Q_SIGNALS:
    void broadcast_started(qint64 batch);
    void broadcast_progressed();
    void broadcast_finished();
    void direct_finished(const QString& text);

private:
    class Worker;

    void begin(std::int64_t batch, const bot::admin::BroadcastProgress& now, bool resumed);
    void poll();
    void show_progress(const Result<bot::admin::BroadcastProgress>& read);

    QWidget* m_page = nullptr;
    ui::Prompter* m_prompter = nullptr;
    BroadcastServices m_services;
    std::function<std::pair<bool, std::string>(std::int64_t)> m_deliver;
    std::unique_ptr<Worker> m_reader; // start, reads, cancel: short
    std::unique_ptr<Worker> m_writer; // a direct message, waited for up to 30 s
    QFrame* m_row = nullptr;
    QPushButton* m_broadcast_button = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_label = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    QTimer* m_poll = nullptr;
    QString m_scope;
    std::int64_t m_batch = 0;
    bool m_cancelling = false;
    bool m_reading = false;
    /// The counts last shown (done, sent, failed), so an unchanged read leaves the label as it is.
    std::optional<std::array<int, 3>> m_shown;
    std::vector<bot::admin::BroadcastFailure> m_failures;
    QElapsedTimer m_cancelled_since; // since a cancelled batch was first read with a send in flight
};

} // namespace qv::pages::bot_users::user_admin
