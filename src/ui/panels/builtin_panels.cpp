#include "ui/panel_contracts.h"
#include "ui/panel_registry.h"
#include "ui/panels/diff_viewer.h"
#include "ui/panels/editor_panel.h"
#include "ui/panels/file_tree_panel.h"

namespace brenvik {

// Each panel built into the application adds its factory here.
void register_builtin_panels(PanelRegistry& registry) {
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
}

}  // namespace brenvik
