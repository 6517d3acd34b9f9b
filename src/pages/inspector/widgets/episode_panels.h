#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

#include "media/inspector/inspector_format.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;

// The episode page's cards (the inline metadata form, the images, the matching and the activity) and
// the inspector's bottom status bar. Thread: the GUI thread (the pure functions: any).
namespace qv::pages::inspector {

using media::inspector::Record;
using media::inspector::Records;
class CroppedImageLabel;

// ---- pure rules

/// The texts of the metadata form's fields.
struct MetadataFields
{
    QString title;
    QString original_title;
    QString overview;
    QString tags;
    QString provider_id;
    QString provider_episode_id;
    QString season;
    QString episode;
    QString release_date;
    QString duration;
    QString genres;
};

/// The form's fields as set_row fills them from an episode record.
[[nodiscard]] MetadataFields metadata_fields(const Record& episode);
/// "Stato matching: Esatto - ultima validazione <updated_at>".
[[nodiscard]] QString matching_line(const Record& episode);
/// The values record save_requested carries: the fields read back over the stored record.
[[nodiscard]] Record metadata_values(const Record& episode, const MetadataFields& fields);
/// The text split at commas, each part trimmed, empty parts dropped.
[[nodiscard]] QStringList comma_list(const QString& text);
/// The three lines of the matching card's state.
[[nodiscard]] QString matching_state(const Record& episode);
/// "<title> - <subtitle>    <score>%".
[[nodiscard]] QString match_result_text(const Record& match);

// ---- widgets

/// The episode's inline metadata form; "Annulla" refills it from the stored record, "Salva modifiche"
/// emits the values record.
class MetadataEditor final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MetadataEditor)

public:
    explicit MetadataEditor(QWidget* parent = nullptr);

    void set_row(const Record& episode);
    [[nodiscard]] MetadataFields fields() const;
    /// The editor of the field with that caption ("Titolo", "Overview", ...); null for another caption.
    [[nodiscard]] QWidget* editor(const QString& caption) const;

    QLabel* matching() const { return m_matching; }

Q_SIGNALS:
    void save_requested(const qv::media::inspector::Record& values);

private:
    void fill();

    Record m_row;
    QLineEdit* m_title;
    QLineEdit* m_provider_id;
    QLineEdit* m_original;
    QLineEdit* m_provider_episode;
    QPlainTextEdit* m_overview;
    QLineEdit* m_tags;
    QLineEdit* m_season;
    QLineEdit* m_episode;
    QLineEdit* m_release;
    QLineEdit* m_duration;
    QLineEdit* m_genres;
    QLabel* m_matching;
};

/// The episode's thumbnail and backdrop with their change buttons, and the row of stills.
class ArtworkPanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ArtworkPanel)

public:
    explicit ArtworkPanel(QWidget* parent = nullptr);

    void set_images(const Records& images);

    CroppedImageLabel* const thumb;
    CroppedImageLabel* const backdrop;
    /// The stills row's widgets, in order (the placeholders, then the button).
    [[nodiscard]] QList<QWidget*> stills_widgets() const;

Q_SIGNALS:
    void image_requested(const QString& kind);

private:
    QHBoxLayout* m_stills;
};

class MatchingPanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MatchingPanel)

public:
    explicit MatchingPanel(QWidget* parent = nullptr);

    void set_matches(const Record& episode, const Records& matches);

    QLabel* state() const { return m_state; }

    [[nodiscard]] QStringList result_texts() const;

private:
    QLabel* m_state;
    QVBoxLayout* m_results;
};

class ActivityLogPanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActivityLogPanel)

public:
    explicit ActivityLogPanel(QWidget* parent = nullptr);

    void set_activity(const Records& entries);

    QTableWidget* table() const { return m_table; }

private:
    QTableWidget* m_table;
};

/// The inspector's bottom bar: fixed state texts and the page label the tab writes.
class BottomStatusBar final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BottomStatusBar)

public:
    explicit BottomStatusBar(QWidget* parent = nullptr);

    QLabel* const server;
    QLabel* const db;
    QLabel* const scan;
    QLabel* const next_scan;
    QLabel* const queue;
    QLabel* const page;
};

} // namespace qv::pages::inspector
