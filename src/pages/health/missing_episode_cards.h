#pragma once

#include <QFrame>
#include <QLabel>
#include <QVariantMap>

#include "pages/health/missing_episode_view.h"

class QMouseEvent;

// The series card of the missing-episodes grid and the detail's title label that copies itself.
// Thread: the GUI thread.
namespace qv::pages::inspector {
class CroppedImageLabel;
}

namespace qv::pages::health {

/// One series group: its season summary, poster, title, meta line, note and count badges. `selected`
/// carries the group as a map on any press.
class MissingEpisodeSeriesCard final : public QFrame
{
    Q_OBJECT

public:
    explicit MissingEpisodeSeriesCard(Record group, QWidget* parent = nullptr);

    void set_card_width(int width);
    void set_selected(bool selected);

    [[nodiscard]] const Record& group() const { return m_group; }

    [[nodiscard]] inspector::CroppedImageLabel* image() const { return m_image; }

Q_SIGNALS:
    void selected(const QVariantMap& group);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    Record m_group;
    QLabel* m_summary = nullptr;
    inspector::CroppedImageLabel* m_image = nullptr;
    QLabel* m_note = nullptr;
    int m_extra_height = 0;
};

/// A label that puts its copy text on the clipboard on a left press.
class CopyableTitleLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit CopyableTitleLabel(const QString& text = {}, QWidget* parent = nullptr);

    void set_copy_text(const QString& text);

    [[nodiscard]] QString copy_text() const { return m_copy; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_copy;
};

} // namespace qv::pages::health
