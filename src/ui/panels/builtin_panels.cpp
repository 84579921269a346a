#include "core/errors.h"
#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panels/project_wizard.h"
#include "ui/panels/settings_dialog.h"
#include "ui/panels/terminal_panel.h"

namespace brenvik {

// Each panel built into the application adds its factory here.
void register_builtin_panels(PanelRegistry& registry) {
    registry.add(panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     return new TerminalPanel(with.command_runner, parent);
                 });
    registry.add(panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     if (with.settings == nullptr) throw InvalidArgumentError("SettingsDialog requires the settings");
                     return new SettingsDialog(*with.settings, with.db, parent);
                 });
    registry.add(panel::WIZARD_COMPONENT, panel::WIZARD_CLASS,
                 [](const PanelCollaborators& with, QWidget* parent) -> QWidget* {
                     return new ProjectWizard(with.templates_service, parent);
                 });
}

}  // namespace brenvik
