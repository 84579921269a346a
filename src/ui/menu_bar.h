#pragma once
// The window's menu bar: File, Edit, View, Agent and Help, holding the
// toolbar's actions (the same objects, so shortcuts, enabled states and
// tooltips agree) and the docks' and autonomy's controls for the keyboard.
// Every action with a shortcut names it in its tooltip.

#include <QList>

class QAction;
class QComboBox;
class QDockWidget;
class QMainWindow;
class QMenuBar;
class QWidget;

namespace brenvik {

// The window's own actions; any may be null and is then left out.
struct WindowActions {
    QAction* new_project = nullptr;
    QAction* open_project = nullptr;
    QAction* save = nullptr;
    QAction* run = nullptr;
    QAction* build = nullptr;
    QAction* new_chat = nullptr;
    QAction* ask = nullptr;
    QAction* rename_chat = nullptr;
    QAction* undo_turn = nullptr;
    QAction* show_changes = nullptr;
    QAction* settings = nullptr;
    QAction* tool_servers = nullptr;
};

struct MenuBarParts {
    WindowActions actions;
    QWidget* chat_panel = nullptr;         // View > Chat shows or hides it
    QList<QDockWidget*> docks;             // View: one entry each
    QComboBox* autonomy_picker = nullptr;  // Agent > Autonomy follows and moves it
};

// Makes the menu bar and sets it on `window`.
QMenuBar* build_menu_bar(QMainWindow* window, const MenuBarParts& parts);

// Adds the action's shortcut to its tooltip ("Save (Ctrl+S)"), once.
void show_shortcut_in_tooltip(QAction* action);

}  // namespace brenvik
