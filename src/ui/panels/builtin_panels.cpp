/*
 * Registers one factory for each panel compiled in, under the names from ui/panel_contracts.h.
 * Each pair must be listed in PanelRegistry::known_panels(), because add() throws for others. The
 * factories run later, from PanelRegistry::build(), and pick what they need out of
 * PanelCollaborators; what they throw there becomes a logged warning and a placeholder.
 */
#include "core/errors.h"
#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panels/chat/chat_panel.h"
#include "ui/panels/diff/diff_viewer.h"
#include "ui/panels/editor/editor_panel.h"
#include "ui/panels/file_tree/file_tree_panel.h"
#include "ui/panels/wizard/project_wizard.h"
#include "ui/panels/settings/settings_dialog.h"
#include "ui/panels/terminal/terminal_panel.h"

namespace brenvik {

// Each panel built into the application adds its factory here.
void register_builtin_panels(PanelRegistry& registry) {
    registry.add(panel::CHAT_COMPONENT, panel::CHAT_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     // ChatPanel itself copes with a null engine by connecting nothing, but such a
                     // chat could not send, so the failed placeholder is shown in its place. The
                     // database is passed on unchecked, as the panel works without one.
                     if (with.agent_engine == nullptr) throw InvalidArgumentError("ChatPanel requires the agent engine");
                     return new ChatPanel(with.agent_engine, with.db, parent);
                 });
    registry.add(panel::DIFF_COMPONENT, panel::DIFF_CLASS,
                 [](const PanelCollaborators&, QWidget* parent) -> QWidget* { return new DiffViewer(parent); });
    registry.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     return new EditorPanel(with.project_service, parent);
                 });
    registry.add(panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     return new FileTreePanel(with.project_service, parent);
                 });
    registry.add(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     auto* terminal = new TerminalPanel(with.command_runner, parent);
                     // An empty function is not handed over; the terminal then keeps its own way
                     // of asking.
                     if (with.approve_command) terminal->set_approver(with.approve_command);
                     return terminal;
                 });
    registry.add(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     // Must come before the pointer is dereferenced for the dialog's constructor.
                     if (with.settings == nullptr) throw InvalidArgumentError("SettingsDialog requires the settings");
                     auto* dialog = new SettingsDialog(*with.settings, with.db, parent);
                     // The root is empty when no project is open.
                     dialog->set_project_root(with.project_root);
                     return dialog;
                 });
    registry.add(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     return new ProjectWizard(with.templates_service, parent);
                 });
}

}  // namespace brenvik
