#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QStackedWidget>
#include <QString>

#include "media/inspector/inspector_format.h"

class QHBoxLayout;
class QMouseEvent;
class QPaintEvent;
class QResizeEvent;

// The small widgets the inspector's pages are built from: a centre-cropping picture label, a breadcrumb,
// a stack sized by its visible page, statistic cards, status badges, the catalogue's poster card and the
// series page's season card. Cards hold only the row they show and hand copies of it out through their
// signals; the inspector's style sheet paints them by object name and dynamic property (the poster card
// paints its own texts and badges in the sheet's colours).
// Thread: the GUI thread (the pure functions: any).
namespace qv::pages::inspector {

using media::inspector::Record;

// ---- pure rules

/// The smallest size of the image's aspect that covers `label`.
[[nodiscard]] QSize cover_size(QSize image, QSize label);
/// The centre part of `label`'s size inside a picture of `scaled` size (offsets rounded down).
[[nodiscard]] QRect centre_crop(QSize scaled, QSize label);

/// A poster card's fixed sizes for a grid column of `width`.
struct PosterCardSize
{
    int card_width = 0;
    QSize picture;
    int card_height = 0;
};

[[nodiscard]] PosterCardSize poster_card_size(int width);

/// A badge's text and state (ok, warning, error, info).
struct BadgeSpec
{
    QString text;
    QString state;
    bool operator==(const BadgeSpec&) const = default;
};

/// The poster card's type text: "Serie", "Film", "Album", ...; any other type capitalised; "Media".
[[nodiscard]] QString poster_type_label(std::string_view type);
/// The badge row of a poster card: the type badge, then "TMDB", "Metadata", "File", "Art" where they apply.
[[nodiscard]] std::vector<BadgeSpec> poster_badges(const Record& row);
/// "2019" or, for a series, "2019 - 1.024 episodi"; "-" without a year.
[[nodiscard]] QString poster_meta(const Record& row);

/// What a season card shows.
struct SeasonCardValues
{
    QString name;
    QString episodes_badge;
    QString first_air;
    QString last_air;
    BadgeSpec metadata;
    BadgeSpec artwork;
    QString missing_metadata;
    QString file_errors;
};

[[nodiscard]] SeasonCardValues season_card_values(const Record& row);
/// "Specials" or "Season 03" when the row has no titles.
[[nodiscard]] QString season_name(const Record& row);
/// ok from 90 % up, else warning.
[[nodiscard]] QString percent_state(std::int64_t percent);

// ---- widgets

/// A picture that fills its area: the image scaled smoothly to cover the label and its centre shown; a
/// placeholder text until the first picture. Pictures arrive decoded (ImageLoadWorker) through set_image;
/// an empty image keeps what the label shows.
class CroppedImageLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CroppedImageLabel)

public:
    explicit CroppedImageLabel(double aspect = 2.0 / 3.0, QWidget* parent = nullptr);

    /// The size ImageLoadWorker decodes this label's image at.
    [[nodiscard]] QSize decode_target() const;
    void set_image(const QImage& image);
    /// Reads and decodes the file here: for callers off the GUI thread's handlers and for tests.
    void set_image_path(const QString& path);
    void clear_image();

    [[nodiscard]] bool has_image() const { return !m_image.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void redraw();

    const double m_aspect;
    QImage m_image;
};

/// A row of page links; `clicked` carries the key of the crumb.
class Breadcrumb final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Breadcrumb)

public:
    using Item = std::pair<QString, QString>; // label, key

    explicit Breadcrumb(QWidget* parent = nullptr);

    void set_items(std::vector<Item> items);
    /// Widgets at the right end of the row; null entries are dropped.
    void set_extra_widgets(const std::vector<QWidget*>& widgets);

Q_SIGNALS:
    void clicked(const QString& key);

private:
    void rebuild();

    QHBoxLayout* m_row = nullptr;
    std::vector<Item> m_items;
    std::vector<QPointer<QWidget>> m_extras;
};

/// A stack that takes its size from the visible page, its minimum capped, so hidden large pages never
/// widen or lengthen it.
class AdaptiveStackedWidget final : public QStackedWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AdaptiveStackedWidget)

public:
    using QStackedWidget::QStackedWidget;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
};

class StatCard final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatCard)

public:
    /// `icon` is accepted and not shown.
    explicit StatCard(const QString& title,
                      const QString& value = QStringLiteral("0"),
                      const QString& subtitle = {},
                      const QString& icon = {},
                      QWidget* parent = nullptr);

    [[nodiscard]] QSize minimumSizeHint() const override;

    /// The subtitle changes only when a non-empty one is given.
    void set_value(const QString& value, const QString& subtitle = {});

    QLabel* title() const { return m_title; }

    QLabel* value() const { return m_value; }

    QLabel* subtitle() const { return m_subtitle; }

private:
    QLabel* m_title;
    QLabel* m_value;
    QLabel* m_subtitle;
};

/// A coloured label whose property `state` the sheet paints; set_state repolishes it, so a badge already
/// shown takes the new colours at once.
class StatusBadge final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusBadge)

public:
    explicit StatusBadge(const QString& text = QStringLiteral("OK"),
                         const QString& state = QStringLiteral("ok"),
                         QWidget* parent = nullptr);

    void set_state(const QString& state);
    [[nodiscard]] QString state() const;
};

/// One title of the catalogue grid: poster, title, meta line and the badges that matter. The frame takes
/// its look from the sheet; the texts and badges are painted by the card itself, so a grid of cards costs
/// two widgets a card (the card and its poster) rather than one for every text.
class MediaPosterCard final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MediaPosterCard)

public:
    explicit MediaPosterCard(Record row, QWidget* parent = nullptr);

    void set_card_width(int width);
    void set_selected(bool selected);

    [[nodiscard]] const Record& row() const { return m_row; }

    CroppedImageLabel* poster() const { return m_poster; }

    /// The title and the meta line as painted.
    [[nodiscard]] const QString& title() const { return m_title; }

    [[nodiscard]] const QString& meta() const { return m_meta; }

    /// The badges in the order painted, the type badge first.
    [[nodiscard]] const std::vector<BadgeSpec>& badges() const { return m_badges; }

    /// Where each badge is painted, in the order of badges().
    [[nodiscard]] std::vector<QRect> badge_rects() const;

Q_SIGNALS:
    void selected(const qv::media::inspector::Record& row);
    void open_requested(const qv::media::inspector::Record& row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    [[nodiscard]] QRect title_rect() const;
    [[nodiscard]] QRect meta_rect() const;
    [[nodiscard]] QFont badge_font() const;
    [[nodiscard]] int badge_height() const;

    const Record m_row;
    CroppedImageLabel* m_poster;
    const QString m_title;
    const QString m_meta;
    const std::vector<BadgeSpec> m_badges;
};

/// One season of the series page: poster, air dates, completeness and its two actions.
class SeasonCard final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SeasonCard)

public:
    explicit SeasonCard(Record row, QWidget* parent = nullptr);

    [[nodiscard]] const Record& row() const { return m_row; }

    CroppedImageLabel* poster() const { return m_poster; }

Q_SIGNALS:
    void open_requested(const qv::media::inspector::Record& row);
    void inspect_requested(const qv::media::inspector::Record& row);

private:
    const Record m_row;
    CroppedImageLabel* m_poster;
};

/// Unpolishes and polishes the widget, so a changed dynamic property takes its look at once.
void repolish(QWidget* widget);

} // namespace qv::pages::inspector
