#pragma once
// The optional panels the window can build, keyed by (component, class).
// A panel that is not built into the application is simply absent: lookups
// answer "no such panel" and a placeholder takes its place.

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace brenvik {

class AgentEngine;
class CommandRunner;
class Database;
class ProjectService;
class TemplatesService;
struct Settings;

// Everything a panel may be constructed on; each panel takes what it needs
// and ignores the rest.
struct PanelCollaborators {
    ProjectService* project_service = nullptr;
    AgentEngine* agent_engine = nullptr;
    Database* db = nullptr;
    CommandRunner* command_runner = nullptr;
    Settings* settings = nullptr;
    TemplatesService* templates_service = nullptr;
    // Whether a command line the user typed may run (the window's own check
    // for its Run and Build, asking about risky lines); empty: the panel asks.
    std::function<bool(const QString& command)> approve_command;
    // The open project's root folder (empty when none is open), for what
    // the settings keep per project.
    QString project_root;
};

// Builds one panel under `parent`; may throw when the panel cannot be made.
using PanelFactory = std::function<QWidget*(const PanelCollaborators& with, QWidget* parent)>;

// A panel that was found: its names and how to make one.
struct PanelType {
    std::string component;
    std::string class_name;
    PanelFactory create;
};

// One place a panel fills in the window, and what shows there without it.
struct PanelPlace {
    const char* component;
    const char* class_name;
    QString title;
    QString failed_note;   // its factory threw
    QString missing_note;  // not built in, or its collaborator is absent
};

class PanelRegistry {
public:
    // The seven (component, class) pairs the window knows.
    static const std::vector<std::pair<std::string, std::string>>& known_panels();

    // The application's registry, holding every panel built into it.
    static PanelRegistry& global();

    // Registers (or replaces) the factory of one of the known panels; throws
    // InvalidArgumentError for any other pair or an empty factory.
    void add(const std::string& component, const std::string& class_name, PanelFactory factory);
    void remove(const std::string& component, const std::string& class_name);

    // The panel type, or nullopt with the reason in `why` (when given).
    std::optional<PanelType> find(const std::string& component, const std::string& class_name,
                                  std::string* why = nullptr) const;
    // The panel type, or nullopt with the reason logged.
    std::optional<PanelType> try_import(const std::string& component, const std::string& class_name) const;
    // The place's panel made under `parent`, or a placeholder: the missing
    // one when the panel is absent or `collaborator_present` is false, the
    // failed one (with a warning logged) when its factory throws.
    QWidget* build(const PanelPlace& place, bool collaborator_present, const PanelCollaborators& with,
                   QWidget* parent) const;

private:
    std::map<std::pair<std::string, std::string>, PanelFactory> factories_;
};

// Registers the panels compiled into this build (ui/panels/).
void register_builtin_panels(PanelRegistry& registry);

// An inert stand-in: the title as a section header, then the note when given.
QWidget* placeholder_widget(const QString& title, const QString& note = QString());

}  // namespace brenvik
