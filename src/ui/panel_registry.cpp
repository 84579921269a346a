/*
 * Keeps a map from (component, class) pairs to factories and accepts only pairs from one fixed
 * list. The shared instance is filled on the first call of global(). A failed lookup tells a known
 * panel that has no factory from a pair outside the list.
 */
#include "ui/panel_registry.h"

#include "core/errors.h"
#include "ui/panel_contracts.h"

#include <algorithm>

namespace brenvik {

const std::vector<std::pair<std::string, std::string>>& PanelRegistry::known_panels() {
    static const std::vector<std::pair<std::string, std::string>> panels{
        {panel::EDITOR_COMPONENT, panel::EDITOR_CLASS},       {panel::CHAT_COMPONENT, panel::CHAT_CLASS},
        {panel::DIFF_COMPONENT, panel::DIFF_CLASS},           {panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS},
        {panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS},   {panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS},
        {panel::WIZARD_COMPONENT, panel::WIZARD_CLASS},
    };
    return panels;
}

PanelRegistry& PanelRegistry::global() {
    // The registry is filled before the static counts as initialised, so a registration that
    // throws leaves nothing half built behind and the next call starts again.
    static PanelRegistry registry = [] {
        PanelRegistry built;
        register_builtin_panels(built);
        return built;
    }();
    return registry;
}

void PanelRegistry::add(const std::string& component, const std::string& class_name, PanelFactory factory) {
    const auto& known = known_panels();
    if (std::find(known.begin(), known.end(), std::make_pair(component, class_name)) == known.end()) {
        throw InvalidArgumentError("unknown panel " + component + "." + class_name);
    }
    if (!factory) {
        throw InvalidArgumentError("empty factory for panel " + component + "." + class_name);
    }
    factories_[{component, class_name}] = std::move(factory);
}

void PanelRegistry::remove(const std::string& component, const std::string& class_name) {
    // Erasing a pair that has no factory does nothing, so callers need not look it up first.
    factories_.erase({component, class_name});
}

std::optional<PanelType> PanelRegistry::find(const std::string& component, const std::string& class_name,
                                             std::string* why) const {
    const auto it = factories_.find({component, class_name});
    if (it != factories_.end()) {
        // The factory is copied into the result, which therefore stays usable after the pair is
        // removed or its factory replaced.
        return PanelType{component, class_name, it->second};
    }
    if (why != nullptr) {
        const auto& known = known_panels();
        const bool is_known =
            std::find(known.begin(), known.end(), std::make_pair(component, class_name)) != known.end();
        *why = is_known ? "not built into this application" : "no such panel";
    }
    return std::nullopt;
}

}  // namespace brenvik
