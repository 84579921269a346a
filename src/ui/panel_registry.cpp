/*
 * Keeps a map from (component, class) pairs to factories and turns a place in the window into
 * either a working panel or a placeholder. add() accepts just the pairs in known_panels(), so a
 * mistyped name fails at registration and not later at lookup. build() goes through try_import()
 * and find(), then calls the factory; an absent panel, an exception or a null widget ends in
 * placeholder_widget(), so its callers get a widget either way.
 */
#include "ui/panel_registry.h"

#include "core/errors.h"
#include "core/logging.h"
#include "ui/panel_contracts.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace brenvik {

namespace {

// Made on the first call, so the logger is not needed before something is logged here.
const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.panel_registry");
    return instance;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& PanelRegistry::known_panels() {
    static const std::vector<std::pair<std::string, std::string>> panels{
        {panel::EDITOR_COMPONENT, panel::EDITOR_CLASS},       {panel::CHAT_COMPONENT, panel::CHAT_CLASS},
        {panel::DIFF_COMPONENT, panel::DIFF_CLASS},           {panel::FILE_TREE_COMPONENT, panel::FILE_TREE_CLASS},
        {panel::TERMINAL_COMPONENT, panel::TERMINAL_CLASS},   {panel::SETTINGS_COMPONENT, panel::SETTINGS_CLASS},
        {panel::WIZARD_COMPONENT, panel::WIZARD_CLASS},
    };
    return panels;
}

// The first call fills a local registry and returns it into the static. register_builtin_panels()
// gets that local as its argument and must not call global() itself, since the static is still
// being initialised.
PanelRegistry& PanelRegistry::global() {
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
    // Assigning through the key replaces an earlier factory for the same pair.
    factories_[{component, class_name}] = std::move(factory);
}

void PanelRegistry::remove(const std::string& component, const std::string& class_name) {
    factories_.erase({component, class_name});
}

std::optional<PanelType> PanelRegistry::find(const std::string& component, const std::string& class_name,
                                             std::string* why) const {
    const auto it = factories_.find({component, class_name});
    if (it != factories_.end()) {
        return PanelType{component, class_name, it->second};
    }
    // The reason tells a pair that is known but has no factory from one the window has never heard
    // of.
    if (why != nullptr) {
        const auto& known = known_panels();
        const bool is_known =
            std::find(known.begin(), known.end(), std::make_pair(component, class_name)) != known.end();
        *why = is_known ? "not built into this application" : "no such panel";
    }
    return std::nullopt;
}

std::optional<PanelType> PanelRegistry::try_import(const std::string& component, const std::string& class_name) const {
    try {
        std::string why;
        auto found = find(component, class_name, &why);
        if (!found) log()->debug("Optional UI panel {}.{} unavailable: {}", component, class_name, why);
        return found;
    } catch (const std::exception& e) {
        log()->debug("Optional UI panel {}.{} unavailable: {}", component, class_name, e.what());
        return std::nullopt;
    }
}

QWidget* PanelRegistry::build(const PanelPlace& place, bool collaborator_present, const PanelCollaborators& with,
                              QWidget* parent) const {
    const auto type = try_import(place.component, place.class_name);
    // Both cases show missing_note, and the factory is not called without its collaborator.
    if (!type || !collaborator_present) {
        return placeholder_widget(place.title, place.missing_note);
    }
    try {
        QWidget* widget = type->create(with, parent);
        // A null result is thrown as an error so that it takes the same path as a factory that
        // throws: one warning, then failed_note.
        if (widget == nullptr) {
            throw StateError("the factory made no widget");
        }
        return widget;
    } catch (const std::exception& e) {
        // The exception stops here, so one broken panel does not keep the rest of the window from
        // being built.
        log()->warn("{} failed: {}", place.class_name, e.what());
    } catch (...) {
        log()->warn("{} failed: unknown error", place.class_name);
    }
    return placeholder_widget(place.title, place.failed_note);
}

QWidget* placeholder_widget(const QString& title, const QString& note) {
    // Made without a parent, also when build() was given one, so whoever receives it has to place
    // it in a layout or own it.
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(section_header(title, widget));
    if (!note.isEmpty()) {
        auto* label = new QLabel(note, widget);
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    // Takes the spare height, which keeps the title and the note at the top.
    layout->addStretch(1);
    return widget;
}

}  // namespace brenvik
