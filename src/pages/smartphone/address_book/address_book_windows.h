#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTableWidgetItem>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace qv {
class BlockingRunner;
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

// "Rubriche Telegram" (the users and groups tabs where the recipients offered to the File Manager are
// ticked) and the File Manager's recipient picker. Phone numbers and ids sit in private cells, masked
// until clicked.
namespace qv::pages::smartphone {

class AddressBookScanWorker;
class AddressBookListWorker;

inline constexpr int PRIVATE_RAW_ROLE = Qt::UserRole + 41;
inline constexpr int PRIVATE_REVEALED_ROLE = Qt::UserRole + 42;
/// The column of the private cells in both tables.
inline constexpr int kPrivateColumn = 3;

/// abcdefghi -> ab••••ghi: the trimmed value's length kept, its ends shown by length.
[[nodiscard]] QString mask_private_value(const QString& value);
[[nodiscard]] QTableWidgetItem* make_private_cell(const QString& raw_value, const QVariantMap& row);
void set_private_cell_value(QTableWidgetItem* item, bool revealed);
/// "contatto + chat" for "contacts+dialogs"; "salvato" for a selected row without source.
[[nodiscard]] QString source_label(const QString& source, bool selected);

class AddressBookTab final : public QWidget
{
    Q_OBJECT

public:
    AddressBookTab(const QString& kind,
                   std::shared_ptr<mtproto::Client> client,
                   std::shared_ptr<Loop> loop,
                   std::shared_ptr<BlockingRunner> runner,
                   QWidget* parent = nullptr);
    ~AddressBookTab() override;

    void load_saved();
    void scan_live();
    void populate(const QVariantList& rows);
    void set_all(bool checked);
    [[nodiscard]] QStringList checked_peer_ids() const;
    [[nodiscard]] QVariantList checked_rows() const;
    /// The number of ids saved as the selection; 0 and nothing written before a load succeeded. Blocking:
    /// the window itself saves through save_all, off the GUI thread.
    [[nodiscard]] int save_selection();

    /// What save_selection writes: the account, the kind and the checked ids; none before a load.
    struct SelectionRequest
    {
        std::string account_id, kind;
        std::vector<std::string> peer_ids;
    };

    [[nodiscard]] std::optional<SelectionRequest> selection_request() const;
    /// Writes a request (blocking); 0 for none.
    [[nodiscard]] static int write_selection(const std::optional<SelectionRequest>& request);
    /// Forgets the current worker, asks it to stop and waits for it at most `wait_ms` (GUI thread blocked).
    void stop_worker(int wait_ms = 3000);

    [[nodiscard]] const QString& kind() const { return m_kind; }

    [[nodiscard]] const QString& account_id() const { return m_account_id; }

    [[nodiscard]] QLabel* status_label() const { return m_status; }

    [[nodiscard]] QProgressBar* progress_bar() const { return m_progress; }

    [[nodiscard]] QPushButton* scan_button() const { return m_scan; }

    [[nodiscard]] QPushButton* all_button() const { return m_all; }

    [[nodiscard]] QPushButton* none_button() const { return m_none; }

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    [[nodiscard]] QThread* current_worker() const;
    /// Bounds of the scans this tab starts (tests shorten them).
    void set_scan_bounds(std::chrono::milliseconds call, std::chrono::milliseconds task);

    void
    on_result(const QString& kind, const QVariantList& rows, const QString& account_id, const QString& error);

Q_SIGNALS:
    /// After a result or an error was applied (tests).
    void result_applied();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_busy(bool busy, const QString& message = {});
    void on_progress(int percent, const QString& text);
    void cell_clicked(int row, int column);
    void adopt(QThread* worker);

    QString m_kind;
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<BlockingRunner> m_runner;
    QString m_account_id;
    QPointer<QThread> m_worker;
    bool m_busy = false;
    std::chrono::milliseconds m_call_bound{60000}, m_task_bound{300000};
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_scan = nullptr;
    QPushButton* m_all = nullptr;
    QPushButton* m_none = nullptr;
    QTableWidget* m_table = nullptr;
};

class TelegramAddressBookDialog final : public QDialog
{
    Q_OBJECT

public:
    TelegramAddressBookDialog(std::shared_ptr<mtproto::Client> client,
                              std::shared_ptr<Loop> loop,
                              std::shared_ptr<BlockingRunner> runner,
                              QWidget* parent = nullptr);

    /// Saves both tabs on a thread of its own and tells how many of each; the dialog stays open.
    void save_all();

    /// The text of the last save's box (tests).
    [[nodiscard]] const QString& last_save_text() const { return m_last_save; }

    /// Shows the save's box; tests replace it.
    void set_box(std::function<void(const QString& title, const QString& text, bool error)> box)
    {
        m_box = std::move(box);
    }

    [[nodiscard]] AddressBookTab* users_tab() const { return m_users; }

    [[nodiscard]] AddressBookTab* groups_tab() const { return m_groups; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

Q_SIGNALS:
    /// A save ended with this text (after its box).
    void saved(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void save_done(const QString& text, bool error);

    AddressBookTab* m_users = nullptr;
    QPushButton* m_save = nullptr;
    AddressBookTab* m_groups = nullptr;
    QTabWidget* m_tabs = nullptr;
    QString m_last_save;
    std::function<void(const QString&, const QString&, bool)> m_box;
};

class AddressBookSelectDialog final : public QDialog
{
    Q_OBJECT

public:
    AddressBookSelectDialog(const QString& kind, const QVariantList& rows, QWidget* parent = nullptr);

    /// Copies of the checked rows, in table order.
    [[nodiscard]] QVariantList selected_rows() const;

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    [[nodiscard]] QPushButton* select_all_button() const { return m_select_all; }

    [[nodiscard]] QPushButton* select_none_button() const { return m_select_none; }

private:
    QString m_kind;
    QTableWidget* m_table = nullptr;
    QPushButton* m_select_all = nullptr;
    QPushButton* m_select_none = nullptr;
};

} // namespace qv::pages::smartphone
