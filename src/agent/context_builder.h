#pragma once
// The project context the model sees: a Markdown text of titled sections
// (overview, file tree, relevant files, recent errors and tool outputs, the
// conversation so far) fitted to a character budget and passed through the
// secret filter. Collaborator failures leave a section out; build never throws.

#include "agent/tree_stamp.h"
#include "core/records.h"
#include "workspace/project_summary.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

class Indexer;
class ProjectService;
struct ListingMemo;

// What one build is about; every field may stay empty.
struct ContextRequest {
    std::string user_request;
    std::vector<std::string> selected_files;  // project-relative paths
    std::vector<std::string> recent_tool_outputs;
    std::vector<std::string> recent_errors;
    std::vector<Message> history;  // oldest first
    std::optional<std::string> project_id;
    // The index is still being built: the relevant files may miss some.
    bool index_incomplete = false;
};

class ContextBuilder {
public:
    static constexpr std::size_t DEFAULT_MAX_CHARS = 12000;

    explicit ContextBuilder(std::shared_ptr<const ProjectService> project_service = nullptr,
                            std::shared_ptr<const Indexer> indexer = nullptr,
                            std::size_t max_chars = DEFAULT_MAX_CHARS, std::vector<std::string> secrets = {});
    ~ContextBuilder();

    // The collaborators may be replaced from any thread at any time: a build
    // takes one snapshot of all four at its start and works with that.
    void set_project_service(std::shared_ptr<const ProjectService> project_service);
    void set_indexer(std::shared_ptr<const Indexer> indexer);
    void set_max_chars(std::size_t max_chars);
    void set_secrets(std::vector<std::string> secrets);

    std::shared_ptr<const ProjectService> project_service() const;
    std::shared_ptr<const Indexer> indexer() const;
    std::size_t max_chars() const;
    std::vector<std::string> secrets() const;

    // The context text, possibly empty. Lengths count characters (code points).
    // The overview and file tree of a project are made once and reused while
    // no folder of the project changes (see TreeStamp); made again, the
    // overview counts only the folders that changed (see CountMemo).
    std::string build(const ContextRequest& request = {}) const;

    // Makes the next build make the overview and file tree again, counting
    // every file afresh: for changes a folder's times do not show (a file
    // rewritten in place; entries always show).
    void forget_project_view();
    // The same after changes to the given files only (project-relative
    // paths): the overview counts again just the folders that hold them.
    void forget_files(const std::vector<std::string>& paths);

    // Characters a token stands for in every estimate the agent makes.
    static constexpr std::size_t CHARS_PER_TOKEN = 4;

    // Length / CHARS_PER_TOKEN, rounded down, at least 1.
    static std::size_t estimate_tokens(std::string_view text);

    // The four fields as one consistent snapshot.
    struct Fields {
        std::shared_ptr<const ProjectService> project_service;
        std::shared_ptr<const Indexer> indexer;
        std::size_t max_chars = DEFAULT_MAX_CHARS;
        std::vector<std::string> secrets;
    };
    Fields fields() const;

    // The project-wide sections, which walk the whole project.
    struct ProjectView {
        std::string overview;
        std::string tree;
    };

private:
    struct CachedView {
        std::filesystem::path root;
        std::uint64_t generation = 0;
        std::shared_ptr<const TreeStamp> stamp;
        ProjectView view;
    };

    mutable std::mutex mutex_;  // guards fields_ only, never a build
    Fields fields_;
    mutable std::mutex view_mutex_;  // guards the five below
    mutable std::optional<CachedView> cached_view_;
    mutable std::shared_ptr<const TreeStamp> last_stamp_;  // the next take starts from it
    std::uint64_t view_generation_ = 0;
    // What the counts memo must forget before its next use.
    mutable bool forget_counts_ = false;
    mutable std::vector<std::filesystem::path> forgotten_folders_;
    // The overview's folder counts and the tree's folder listings, kept
    // between builds; one build uses them at a time.
    mutable std::mutex counts_mutex_;
    mutable project_summary::CountMemo counts_;
    std::unique_ptr<ListingMemo> listings_;
};

}  // namespace brenvik
