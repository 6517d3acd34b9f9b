#pragma once

#include <nlohmann/json.hpp>

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QWidget>

class QGraphicsDropShadowEffect;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QPushButton;

// One phone on the dashboard: a card over a painted wave, with the drawn phone picture, its name, status
// badge, message count, interval and last check, and two buttons that ask for the device's menu.
// Thread: the GUI thread.
namespace qv::pages::smartphone {

/// The phone picture: a square of side max(32, size) in the palette `palette_index` modulo 3.
[[nodiscard]] QPixmap smartphone_card_pixmap(int palette_index, int size);

/// The card's backdrop: a soft wave in one colour over the lower half; mouse events pass through.
class DeviceCardWave final : public QWidget
{
    Q_OBJECT

public:
    explicit DeviceCardWave(QWidget* parent = nullptr);
    void setColor(const QColor& colour);

    [[nodiscard]] QColor color() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour{QStringLiteral("#e7ddff")};
};

class SmartphoneDeviceCard final : public QFrame
{
    Q_OBJECT

public:
    SmartphoneDeviceCard(const nlohmann::json& device, int palette_index, QWidget* parent = nullptr);

    /// Re-renders the card; `active` marks it as the one being backed up.
    void update_device(const nlohmann::json& device, bool active = false);
    /// Sizes, margins and the picture at the current scale.
    void apply_scaled_metrics();

    [[nodiscard]] const nlohmann::json& device() const { return m_device; }

    [[nodiscard]] int palette_index() const { return m_palette_index; }

    [[nodiscard]] QLabel* name_label() const { return m_name_label; }

    [[nodiscard]] QLabel* status_label() const { return m_status_label; }

    [[nodiscard]] QLabel* messages_label() const { return m_messages_label; }

    [[nodiscard]] QLabel* interval_label() const { return m_interval_label; }

    [[nodiscard]] QLabel* last_check_label() const { return m_last_check_label; }

    [[nodiscard]] QPushButton* menu_button() const { return m_menu_button; }

    [[nodiscard]] QPushButton* details_button() const { return m_details_button; }

    [[nodiscard]] DeviceCardWave* soft_shape() const { return m_soft_shape; }

Q_SIGNALS:
    void menu_requested(const nlohmann::json& device, QPushButton* anchor);
    void details_requested(const nlohmann::json& device, QPushButton* anchor);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    nlohmann::json m_device;
    int m_palette_index = 0;
    DeviceCardWave* m_soft_shape = nullptr;
    QGraphicsDropShadowEffect* m_card_shadow = nullptr;
    QLabel* m_phone_disc = nullptr;
    QLabel* m_name_label = nullptr;
    QPushButton* m_menu_button = nullptr;
    QLabel* m_status_label = nullptr;
    QLabel* m_messages_label = nullptr;
    QLabel* m_interval_label = nullptr;
    QLabel* m_last_check_label = nullptr;
    QPushButton* m_details_button = nullptr;
    QHBoxLayout* m_row = nullptr;
    QVBoxLayout* m_column = nullptr;
    QHBoxLayout* m_title_row = nullptr;
};

} // namespace qv::pages::smartphone
