#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

/// Answers the application's modal dialogs in the order they open, so a flow that runs one exec() after
/// another can be driven as a user would; busy dialogs are left alone. Thread: the GUI thread.
namespace qv::shell::test {

class ModalScript final
{
public:
    using Action = std::function<void(QWidget* dialog)>;

    explicit ModalScript(std::vector<Action> actions = {})
    {
        for (Action& action : actions)
            m_actions.push_back(std::move(action));
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start();
    }

    void then(Action action) { m_actions.push_back(std::move(action)); }

    /// The object names of the dialogs met, in order; "unexpected:<name>" for one no action was left for
    /// (it is rejected).
    [[nodiscard]] const std::vector<std::string>& seen() const { return m_seen; }

    [[nodiscard]] bool finished() const { return m_actions.empty(); }

private:
    void poll()
    {
        QWidget* dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || !dialog->isVisible() || dialog->property("qv_scripted").toBool())
            return;
        // A busy dialog only shows a wait; it closes by itself.
        if (dialog->inherits("qv::ui::OperationDialog"))
            return;
        dialog->setProperty("qv_scripted", true);
        const std::string name = dialog->objectName().toStdString();
        if (m_actions.empty()) {
            m_seen.push_back("unexpected:" + name);
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            return;
        }
        m_seen.push_back(name);
        Action action = std::move(m_actions.front());
        m_actions.pop_front();
        // Run outside this timer's own slot: an action that opens the next modal dialog blocks in its
        // exec(), and a timer is never re-entered while its slot runs.
        QTimer::singleShot(0, dialog, [dialog, action = std::move(action)] { action(dialog); });
    }

    std::deque<Action> m_actions;
    std::vector<std::string> m_seen;
    QTimer m_poll;
};

/// Types into the named fields, then clicks the named button.
inline ModalScript::Action fill_and_click(std::vector<std::pair<const char*, QString>> fields,
                                          const char* button)
{
    return [fields = std::move(fields), button](QWidget* dialog) {
        for (const auto& [name, text] : fields)
            if (auto* edit = dialog->findChild<QLineEdit*>(QLatin1String(name)))
                edit->setText(text);
        if (auto* target = dialog->findChild<QPushButton*>(QLatin1String(button)))
            target->click();
    };
}

inline ModalScript::Action click(const char* button)
{
    return fill_and_click({}, button);
}

inline ModalScript::Action reject_dialog()
{
    return [](QWidget* dialog) {
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
    };
}

} // namespace qv::shell::test
