/*
 * Implements the shell's prompts with Qt's own modal dialogs. A call builds its dialog, runs it in
 * a nested event loop and comes back once the user has answered, with the outcome as a plain
 * value. The two-way questions turn a dismissal into false, while the inputs and file choosers
 * give nullopt. Two boxes are built by hand because they need their own button texts, and the file
 * choosers take their starting place from dialog_path. The prompter keeps no state, so one shared
 * instance serves the whole process.
 */
#include "ui/prompter.h"

#include <QColorDialog>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace qv::ui {

// With a home of /home/u, "list.csv" becomes /home/u/list.csv, "/tmp/list.csv" stays as it is, and
// an empty proposal gives /home/u itself.
QString dialog_path(const QString& proposed)
{
    if (!proposed.isEmpty() && QDir::isAbsolutePath(proposed))
        return proposed;
    return proposed.isEmpty() ? QDir::homePath() : QDir::home().filePath(proposed);
}

namespace {

// Serves the boxes built by hand; a kind that is neither critical nor warning gets the information
// icon.
QMessageBox::Icon box_icon(BoxKind kind)
{
    return kind == BoxKind::critical  ? QMessageBox::Critical
           : kind == BoxKind::warning ? QMessageBox::Warning
                                      : QMessageBox::Information;
}

class QtPrompter final : public Prompter
{
public:
    void show_box(BoxKind kind, QWidget* parent, const QString& title, const QString& text) override
    {
        // There is no default branch: a kind added to BoxKind needs its own case here, or show_box
        // would return without showing a box.
        switch (kind) {
        case BoxKind::information:
            QMessageBox::information(parent, title, text);
            break;
        case BoxKind::warning:
            QMessageBox::warning(parent, title, text);
            break;
        case BoxKind::critical:
            QMessageBox::critical(parent, title, text);
            break;
        }
    }

    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_yes) override
    {
        // default_yes moves only the button that Enter presses. Dismissing the box counts as No
        // whichever the default is.
        const auto answer = QMessageBox::question(parent,
                                                  title,
                                                  text,
                                                  QMessageBox::Yes | QMessageBox::No,
                                                  default_yes ? QMessageBox::Yes : QMessageBox::No);
        return answer == QMessageBox::Yes;
    }

    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label) override
    {
        return input(parent, title, label, QLineEdit::Normal);
    }

    std::optional<QString>
    ask_text_from(QWidget* parent, const QString& title, const QString& label, const QString& text) override
    {
        bool accepted = false;
        // Qt returns an empty string on cancel, so only the flag tells a cancelled input from an
        // empty text that was accepted; the latter comes back as an empty QString, not as nullopt.
        QString answer = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &accepted);
        if (!accepted)
            return std::nullopt;
        return answer;
    }

    std::optional<int>
    ask_int(QWidget* parent, const QString& title, const QString& label, int value, int min, int max) override
    {
        bool accepted = false;
        // On cancel Qt hands back the starting value, which could pass for a real answer, hence
        // the flag. The literal 1 is the step of the arrows.
        const int answer = QInputDialog::getInt(parent, title, label, value, min, max, 1, &accepted);
        if (!accepted)
            return std::nullopt;
        return answer;
    }

    std::optional<QColor> ask_color(QWidget* parent, const QString& title, const QColor& initial) override
    {
        const QColor answer = QColorDialog::getColor(initial, parent, title);
        // An invalid colour is how Qt's dialog reports a cancel; it has no separate flag.
        if (!answer.isValid())
            return std::nullopt;
        return answer;
    }

    std::optional<QString> ask_secret(QWidget* parent, const QString& title, const QString& label) override
    {
        return input(parent, title, label, QLineEdit::Password);
    }

    std::optional<QString>
    ask_secret_from(QWidget* parent, const QString& title, const QString& label, const QString& text) override
    {
        // Replaces the base version, which drops `text` and opens an empty field.
        return input(parent, title, label, QLineEdit::Password, text);
    }

    bool ask_ok_cancel(BoxKind kind,
                       QWidget* parent,
                       const QString& title,
                       const QString& text,
                       const QString& ok_text,
                       const QString& cancel_text) override
    {
        // NoButton keeps Qt from adding standard buttons, so the box holds just the two added
        // below. The box owns them, which keeps `ok` valid until this method returns.
        QMessageBox box(box_icon(kind), title, text, QMessageBox::NoButton, parent);
        QPushButton* ok = box.addButton(ok_text, QMessageBox::AcceptRole);
        box.addButton(cancel_text, QMessageBox::RejectRole);
        box.setDefaultButton(ok);
        box.exec();
        // The pressed button is compared by pointer because exec() returns no useful code for
        // custom buttons. Escape acts as the lone reject button and so gives false.
        return box.clickedButton() == ok;
    }

    std::optional<int> ask_choice(BoxKind kind,
                                  QWidget* parent,
                                  const QString& title,
                                  const QString& text,
                                  const QString& informative,
                                  const std::vector<ChoiceButton>& buttons,
                                  int default_button,
                                  int escape) override
    {
        QMessageBox box(box_icon(kind), title, text, QMessageBox::NoButton, parent);
        box.setInformativeText(informative);
        // Runs parallel to `buttons`: the place in this vector is the index the caller gets. The
        // order on screen may differ, since Qt arranges buttons by role and platform.
        std::vector<QPushButton*> added;
        for (const auto& button : buttons) {
            const auto role = button.role == ChoiceButton::Role::reject   ? QMessageBox::RejectRole
                              : button.role == ChoiceButton::Role::action ? QMessageBox::ActionRole
                              : button.role == ChoiceButton::Role::destructive
                                  ? QMessageBox::DestructiveRole
                                  : QMessageBox::AcceptRole;
            added.push_back(box.addButton(button.text, role));
        }
        // Rejects -1 and other indexes outside the list: with three buttons 0 to 2 pass, while 3
        // is ignored and leaves the choice to Qt.
        const auto valid = [&](int index) {
            return index >= 0 && index < static_cast<int>(added.size());
        };
        if (valid(default_button))
            box.setDefaultButton(added[static_cast<std::size_t>(default_button)]);
        // Without a valid index Qt may still choose an escape button itself, such as the only one
        // with the reject role; closing the box then returns that button's index.
        if (valid(escape))
            box.setEscapeButton(added[static_cast<std::size_t>(escape)]);
        box.exec();
        for (std::size_t i = 0; i < added.size(); ++i)
            if (box.clickedButton() == added[i])
                return static_cast<int>(i);
        // Reached when the click matches none of the added buttons. With an empty `buttons` list
        // Qt supplies an OK button of its own, and pressing it ends here.
        return std::nullopt;
    }

    std::optional<QString> ask_directory(QWidget* parent, const QString& title) override
    {
        const QString path = QFileDialog::getExistingDirectory(parent, title, dialog_path(QString()));
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

    std::optional<QString>
    ask_save_file(QWidget* parent, const QString& title, const QString& proposed, const QString& filter) override
    {
        // The proposal sets both the folder shown and the name filled in. An empty path from any
        // of these file choosers means the user cancelled.
        const QString path = QFileDialog::getSaveFileName(parent, title, dialog_path(proposed), filter);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

    std::optional<QString>
    ask_open_file(QWidget* parent, const QString& title, const QString& folder, const QString& filter) override
    {
        const QString path = QFileDialog::getOpenFileName(parent, title, dialog_path(folder), filter);
        if (path.isEmpty())
            return std::nullopt;
        return path;
    }

private:
    // The common path of the one-line inputs: callers differ in the echo mode and, for a
    // pre-filled secret, in the starting text.
    static std::optional<QString>
    input(QWidget* parent,
          const QString& title,
          const QString& label,
          QLineEdit::EchoMode echo,
          const QString& start = QString())
    {
        bool accepted = false;
        QString text = QInputDialog::getText(parent, title, label, echo, start, &accepted);
        if (!accepted)
            return std::nullopt;
        return text;
    }
};

} // namespace

Prompter& qt_prompter()
{
    // Built on the first call and kept until the program ends; callers hold a reference and never
    // own it.
    static QtPrompter prompter;
    return prompter;
}

} // namespace qv::ui
