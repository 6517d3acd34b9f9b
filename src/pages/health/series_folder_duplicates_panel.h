#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>

#include "pages/health/missing_episode_view.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QThread;
class QVBoxLayout;

namespace qv::pages::inspector {
class InspectorPageHost;
}

// The series-folder duplicate groups of the checked series libraries: one card per open group with the
// folder to keep and its final name, merged through SeriesFolderDuplicateApplyWorker or ignored. The group
// card and the apply and ignore actions (SeriesFolderDuplicateActions) serve every list of such groups;
// SeriesFolderDuplicatesPanel is the missing-episodes page's list. Store work runs off the GUI thread.
// Thread: the GUI thread.
namespace qv::pages::health {

/// What the actions need of the page that shows them: its one-operation guard and state, its progress and
/// console, the libraries in scope, and a reload of every list after a merge or an ignore.
struct SeriesFolderOperationHooks
{
    std::function<bool(const QString& title)> guard; // true: refused, the person was told
    std::function<bool()> operation_active;
    std::function<void(bool active, const QString& text, bool indeterminate, int value)> set_operation_active;
    std::function<void(const QString& text, bool indeterminate, int value, bool keep_visible)> progress;
    std::function<void(const QString& text, bool clear)> console;
    std::function<std::vector<std::int64_t>()> checked_library_ids;
    std::function<void()> reload_lists; // after a merge or an ignore
};

/// The group card and the merge and ignore of groups by key. The maps of check boxes, folder choices and
/// names belong to the cards rendered last, whichever list rendered them.
class SeriesFolderDuplicateActions final : public QObject
{
    Q_OBJECT

public:
    SeriesFolderDuplicateActions(inspector::InspectorPageHost& host,
                                 SeriesFolderOperationHooks hooks,
                                 QObject* parent);
    ~SeriesFolderDuplicateActions() override;

    /// Forgets the cards' widgets before a list is rebuilt.
    void clear_cards();
    [[nodiscard]] QFrame* group_widget(const Record& group);

    /// Checked cards below `host` in widget order, else the checked cards of the last rendering.
    [[nodiscard]] std::vector<std::string> selected_keys(QWidget* host) const;
    [[nodiscard]] std::vector<FolderMergeTaskText> tasks_for_keys(const std::vector<std::string>& keys,
                                                                  const Records& groups) const;
    /// Asks, then merges on the worker; `groups` gives the defaults of keys without a card.
    void apply_keys(const std::vector<std::string>& keys, const Records& groups);
    /// Asks, then marks the groups ignored off the GUI thread.
    void ignore_keys(const std::vector<std::string>& keys);

    [[nodiscard]] bool running() const;
    /// Waits up to `bound_ms` for the running merge; one still running is left to end by itself.
    void release_workers(int bound_ms);

private:
    void box(int kind, const QString& title, const QString& text);
    QWidget* item_widget(const Record& item);
    QWidget* epilogue_widget(const Record& item);

    inspector::InspectorPageHost& m_host;
    SeriesFolderOperationHooks m_hooks;
    std::vector<std::pair<std::string, QPointer<QCheckBox>>> m_checks;
    std::map<std::string, QPointer<QComboBox>> m_combos;
    std::map<std::string, QPointer<QLineEdit>> m_names;
    std::vector<QPointer<QThread>> m_workers;
};

/// Sub-tab "Cartelle doppie" of the missing-episodes page.
class SeriesFolderDuplicatesPanel final : public QFrame
{
    Q_OBJECT

public:
    SeriesFolderDuplicatesPanel(inspector::InspectorPageHost& host,
                                SeriesFolderOperationHooks hooks,
                                std::function<void()> back,
                                std::function<void(const QString&)> phase,
                                QWidget* parent = nullptr);
    ~SeriesFolderDuplicatesPanel() override;

    /// Algorithm 2 after the sub-tab is selected: the stored groups of the scope, read off the GUI thread
    /// unless the panel shows them already.
    void show_page(bool load_cached);
    void run_check();
    void apply_selected();
    void ignore_selected();
    /// The scope changed: the held report is replaced by an empty one of the new scope.
    void reset_scope(const std::vector<std::int64_t>& scope);
    [[nodiscard]] std::vector<std::int64_t> report_scope_signature() const;
    void render(bool force);
    void release_workers(int bound_ms);

    [[nodiscard]] const Records& groups() const { return m_groups; }

    [[nodiscard]] const Record& report() const { return m_report; }

    [[nodiscard]] SeriesFolderDuplicateActions& actions() { return *m_actions; }

    /// Reads of the stored groups started since construction.
    [[nodiscard]] int group_reads() const { return m_group_reads; }

    QPushButton* back_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* apply_btn = nullptr;
    QPushButton* ignore_btn = nullptr;
    QLabel* summary = nullptr;
    QFrame* operation_box = nullptr;
    QLabel* phase_label = nullptr;
    QProgressBar* progress = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* host_widget = nullptr;
    QVBoxLayout* list_layout = nullptr;

private:
    void load_groups(const std::vector<std::int64_t>& ids,
                     std::function<void(const Records&)> done,
                     std::function<void(const QString&)> failed);
    void show_report(const Record& report);

    inspector::InspectorPageHost& m_host;
    SeriesFolderOperationHooks m_hooks;
    std::function<void(const QString&)> m_phase;
    SeriesFolderDuplicateActions* m_actions = nullptr;
    Record m_report = Record::object();
    Records m_groups;
    std::optional<std::string> m_render_signature;
    std::vector<QPointer<QThread>> m_workers;
    int m_group_reads = 0;
    bool m_loading = false;
};

} // namespace qv::pages::health
