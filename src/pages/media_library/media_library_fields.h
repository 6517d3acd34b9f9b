/*
 * Holds pointers to the settings widgets, so that the code that lays them out and the code that
 * fills, reads and saves them share one set. The tab owns the struct through m_fields, while the
 * struct itself deletes no widget. show_settings, read_settings_fields and update_channels_summary
 * use the pointers without a null check, so they must be set before the first load runs.
 */
#pragma once

// The settings fields of the media library page, shared by its layout and its operations. Private to
// pages/media_library.

#include "pages/media_library/media_library_tab.h"

namespace qv::pages::media_library {

struct MediaLibraryTab::SettingsFields
{
    // Shows a summary text. The chosen ids are kept in m_selected_backup_channels, and
    // read_settings_fields takes them from there.
    QLineEdit* channels_edit = nullptr;
    QLineEdit* remote_name_edit = nullptr;
    QSpinBox* keep_spin = nullptr;
    QCheckBox* encrypt_check = nullptr;
    QCheckBox* publish_full_check = nullptr;
    QCheckBox* publish_no_music_check = nullptr;
    QCheckBox* publish_music_only_check = nullptr;
    QCheckBox* auto_backup_check = nullptr;
    QComboBox* language_combo = nullptr;
    QLineEdit* country_edit = nullptr;
    QComboBox* movie_scraper_combo = nullptr;
    QComboBox* series_scraper_combo = nullptr;
    QComboBox* music_scraper_combo = nullptr;
    QLineEdit* tmdb_key_edit = nullptr;
    QCheckBox* tmdb_manual_queue_check = nullptr;
    QLineEdit* tidal_client_id_edit = nullptr;
    QLineEdit* tidal_client_secret_edit = nullptr;
    QLineEdit* tidal_country_edit = nullptr;
    // In milliseconds, stored as tidal_interval_ms.
    QSpinBox* music_tidal_interval_spin = nullptr;
    QSpinBox* music_tidal_batch_spin = nullptr;
    QCheckBox* music_use_tidal_check = nullptr;
    QCheckBox* music_use_tags_check = nullptr;
    QCheckBox* music_use_cover_check = nullptr;
    QCheckBox* music_only_new_check = nullptr;
    QCheckBox* music_skip_complete_check = nullptr;
    QLineEdit* image_cache_edit = nullptr;
    QSpinBox* tmdb_threshold_spin = nullptr;
    QCheckBox* save_images_check = nullptr;
    QCheckBox* tmdb_posters_check = nullptr;
    QCheckBox* tmdb_backdrops_check = nullptr;
    QCheckBox* tmdb_live_images_check = nullptr;
    QCheckBox* tmdb_season_images_check = nullptr;
    QCheckBox* tmdb_episode_images_check = nullptr;
};

} // namespace qv::pages::media_library
