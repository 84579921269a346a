#include "ui/panel_registry.h"

#include "ui/panel_contracts.h"
#include "ui/panels/diff_viewer.h"

namespace brenvik {

// Each panel built into the application adds its factory here, e.g.
//   registry.add(panel::EDITOR_COMPONENT, panel::EDITOR_CLASS,
//                [](const PanelCollaborators& with, QWidget* parent) -> QWidget* { ... });
// No panel is built yet, so the window shows its placeholders.
void register_builtin_panels(PanelRegistry& registry) {
    registry.add(panel::DIFF_COMPONENT, panel::DIFF_CLASS,
                 [](const PanelCollaborators&, QWidget* parent) -> QWidget* { return new DiffViewer(parent); });
}

}  // namespace brenvik
