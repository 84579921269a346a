#pragma once
// The seven optional panels by the (component, class) names the panel
// registry knows them by. What the window asks of each is in
// ui/panel_interfaces.h.

#include "core/records.h"

#include <QList>
#include <QMetaType>

namespace brenvik::panel {

// Component and class names of the seven panels.
inline constexpr const char* EDITOR_COMPONENT = "editor_panel";
inline constexpr const char* EDITOR_CLASS = "EditorPanel";
inline constexpr const char* CHAT_COMPONENT = "chat_panel";
inline constexpr const char* CHAT_CLASS = "ChatPanel";
inline constexpr const char* DIFF_COMPONENT = "diff_viewer";
inline constexpr const char* DIFF_CLASS = "DiffViewer";
inline constexpr const char* FILE_TREE_COMPONENT = "file_tree_panel";
inline constexpr const char* FILE_TREE_CLASS = "FileTreePanel";
inline constexpr const char* TERMINAL_COMPONENT = "terminal_panel";
inline constexpr const char* TERMINAL_CLASS = "TerminalPanel";
inline constexpr const char* SETTINGS_COMPONENT = "settings_dialog";
inline constexpr const char* SETTINGS_CLASS = "SettingsDialog";
inline constexpr const char* WIZARD_COMPONENT = "project_wizard";
inline constexpr const char* WIZARD_CLASS = "ProjectWizard";

}  // namespace brenvik::panel

Q_DECLARE_METATYPE(brenvik::FileDiff)
