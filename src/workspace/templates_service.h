#pragma once
// Starter templates for new projects. A template's files live in a folder
// named after its id under the templates directory; creating a project copies
// that folder with {{name}} and {{slug}} filled in, or writes a small built-in
// starter when the folder is missing, so every listed template always works.

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

struct TemplateInfo {
    std::string id;
    std::string name;
    std::string description;
    std::string project_type;
};

struct TemplateEntry : TemplateInfo {
    bool available = false;  // the template's folder exists
    // {"id", "name", "description", "project_type", "available"}
    Json to_json() const;
};

class TemplatesService {
public:
    // The catalogue, in display order.
    static const std::vector<TemplateInfo>& catalogue();

    // Without a directory: the program's shipped templates/ (core/shipped_files.h).
    explicit TemplatesService(std::optional<std::filesystem::path> templates_dir = std::nullopt);

    const std::filesystem::path& templates_dir() const { return templates_dir_; }

    std::vector<TemplateEntry> list_templates() const;
    std::vector<TemplateEntry> list() const { return list_templates(); }
    std::optional<TemplateEntry> get_template(const std::string& template_id) const;

    // Creates <destination>/<slug of name> and fills it; returns its absolute
    // path. Throws InvalidArgumentError for an unknown id and
    // AlreadyExistsError when that folder already has entries.
    std::string create(const std::string& template_id, const std::string& destination, const std::string& name) const;
    std::string materialize(const std::string& template_id, const std::string& destination,
                            const std::string& name) const {
        return create(template_id, destination, name);
    }

    // Lower-case ASCII letters and digits joined by "-"; "app" when nothing is left.
    static std::string slugify(const std::string& name);

    static std::filesystem::path default_templates_dir();

private:
    std::filesystem::path templates_dir_;
};

}  // namespace brenvik
