#pragma once
// The settings as the window changes them. The toolbar's model and autonomy
// pickers save each change and hand it to the engine; the settings dialog's
// result replaces the live record, reaches the engine and moves the pickers
// without another save; a damaged settings file is named in a bar above the
// work view until the settings are stored afresh; and closing writes the
// record only when something changed.

#include "core/json.h"
#include "core/settings.h"

#include <QObject>
#include <QString>

class QComboBox;
class QFrame;
class QWidget;

namespace brenvik {

class MainWindow;
class PanelRegistry;

class SettingsController : public QObject {
    Q_OBJECT

public:
    // `settings` is the window's live record. The pickers and the notice bar
    // are made here, under `widget_parent`, for the window to place.
    SettingsController(MainWindow& window, Settings& settings, const PanelRegistry& panels, QWidget* widget_parent);

    QComboBox* model_picker() const { return model_combo_; }
    QComboBox* autonomy_picker() const { return autonomy_combo_; }
    QFrame* notice() const { return notice_; }

    // The settings dialog, modal; with `test_connection` its connection test
    // starts as it shows.
    void open_dialog(bool test_connection = false);
    // The autonomy level the user asked for from elsewhere (its value text):
    // the picker moves, which saves it and tells the engine.
    void request_autonomy(const QString& level);
    // What loading the settings found wrong: the problems, and the bar for a damaged file.
    void show_report(const SettingsLoadReport& report);
    // Writes the settings when they differ from those at start.
    void save_if_changed();

private:
    void on_model_changed(const QString& text);
    void on_autonomy_changed(int index);
    // Hands the settings to the engine and moves the pickers without a save.
    void apply();
    void to_engine();
    void save();

    MainWindow& window_;
    Settings& settings_;
    const PanelRegistry& panels_;
    Json at_start_;
    QComboBox* model_combo_ = nullptr;
    QComboBox* autonomy_combo_ = nullptr;
    QFrame* notice_ = nullptr;  // hidden until needed
};

}  // namespace brenvik
