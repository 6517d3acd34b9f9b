#include "ui/prompter.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace qv::ui {

namespace {

class QtPrompter final : public Prompter
{
public:
    void show_box(BoxKind kind, QWidget* parent, const QString& title, const QString& text) override
    {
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
        const auto answer = QMessageBox::question(parent,
                                                  title,
                                                  text,
                                                  QMessageBox::Yes | QMessageBox::No,
                                                  default_yes ? QMessageBox::Yes : QMessageBox::No);
        return answer == QMessageBox::Yes;
    }

    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label) override
    {
        bool accepted = false;
        QString text = QInputDialog::getText(parent, title, label, QLineEdit::Normal, QString(), &accepted);
        if (!accepted)
            return std::nullopt;
        return text;
    }
};

} // namespace

Prompter& qt_prompter()
{
    static QtPrompter prompter;
    return prompter;
}

} // namespace qv::ui
