#include "ui/panel_registry.h"

namespace brenvik {

// Each panel built into the application adds its factory here, e.g.
//   registry.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS,
//                [](const PanelCollaborators& with, QWidget* parent) -> QWidget* { ... });
// No panel is built yet, so the window shows its placeholders.
void register_builtin_panels(PanelRegistry& registry) {
    (void)registry;
}

}  // namespace brenvik
