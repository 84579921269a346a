#include "app/agent_cli.h"

#include "agent/agent_engine.h"
#include "agent/checkpoints.h"
#include "app/agent_stack.h"
#include "app/brenvik_studio_app.h"
#include "core/text.h"
#include "db/database.h"
#include "workspace/project_service.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace brenvik {

const char* const AGENT_CLI_USAGE =
    "usage: brenvik-agent [--project DIR] [--autonomy LEVEL] [--yes | --no]\n"
    "                     [--session ID | --new-session] [--json] \"request\"\n"
    "       brenvik-agent --undo-last [--project DIR] [--session ID] [--force]\n"
    "LEVEL: chat_only, suggest, apply_with_approval, full_agent, autonomous_loop\n";

namespace {

constexpr AutonomyLevel kLevels[] = {AutonomyLevel::CHAT_ONLY, AutonomyLevel::SUGGEST,
                                     AutonomyLevel::APPLY_WITH_APPROVAL, AutonomyLevel::FULL_AGENT,
                                     AutonomyLevel::AUTONOMOUS_LOOP};

// Ctrl+C: the first asks the turn to stop (through the event loop), the second quits.
int interrupt_pipe[2] = {-1, -1};
std::atomic<int> interrupts{0};

extern "C" void on_interrupt(int) {
    if (interrupts.fetch_add(1) >= 1) _exit(130);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
}

std::string main_argument(const QVariantMap& call) {
    const QVariantMap args = call.value("arguments").toMap();
    for (const char* key : {"path", "command", "query", "src", "message"}) {
        const QString value = args.value(key).toString();
        if (!value.isEmpty()) return value.toStdString();
    }
    return {};
}

void print_json(const QJsonObject& object) {
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Runs one turn and reports it; returns the exit status.
class CliTurn {
public:
    CliTurn(AgentEngine& engine, const AgentCliOptions& options) : engine_(engine), options_(options) {
        QObject::connect(&engine, &AgentEngine::assistantChunk, &context_, [this](const QString& text) {
            chunks_ = true;
            if (options_.json) {
                print_json({{"event", "chunk"}, {"text", text}});
            } else {
                std::cout << text.toStdString() << std::flush;
            }
        });
        QObject::connect(&engine, &AgentEngine::assistantMessage, &context_, [this](const QString& text) {
            final_text_ = text.toStdString();
            if (options_.json) {
                print_json({{"event", "message"}, {"text", text}});
            } else if (!chunks_) {
                std::cout << final_text_ << std::flush;
            }
            if (!options_.json && (chunks_ || !final_text_.empty())) std::cout << std::endl;
        });
        QObject::connect(&engine, &AgentEngine::toolCallStarted, &context_, [this](const QVariantMap& call) {
            if (options_.json) print_json({{"event", "tool_started"}, {"call", QJsonObject::fromVariantMap(call)}});
        });
        QObject::connect(&engine, &AgentEngine::toolCallFinished, &context_, [this](const QVariantMap& call) {
            if (options_.json) {
                print_json({{"event", "tool_finished"}, {"call", QJsonObject::fromVariantMap(call)}});
                return;
            }
            std::string line = "[tool] " + call.value("name").toString().toStdString();
            const std::string arg = main_argument(call);
            if (!arg.empty()) line += " " + arg;
            line += " -> " + call.value("status").toString().toStdString();
            std::cerr << line << std::endl;
        });
        QObject::connect(&engine, &AgentEngine::approvalRequested, &context_,
                         [this](const QString& text, const ApprovalReply& reply) { approve(text, reply); });
        QObject::connect(&engine, &AgentEngine::planReady, &context_, [this](const QVariantList& steps) {
            if (options_.json) {
                print_json({{"event", "plan"}, {"steps", QJsonArray::fromVariantList(steps)}});
                return;
            }
            std::cerr << "[plan]" << std::endl;
            for (const QVariant& step : steps) {
                std::cerr << "  - " << step.toMap().value("title").toString().toStdString() << std::endl;
            }
        });
        QObject::connect(&engine, &AgentEngine::statusChanged, &context_, [this](const QString& text) {
            if (text == "Reached iteration limit.") reached_limit_ = true;
            if (text == "Cancelled.") cancelled_ = true;
            if (options_.json) print_json({{"event", "status"}, {"text", text}});
        });
        QObject::connect(&engine, &AgentEngine::errorOccurred, &context_, [this](const QString& text) {
            if (options_.json) {
                print_json({{"event", "error"}, {"text", text}});
            } else {
                std::cerr << "error: " << text.toStdString() << std::endl;
            }
        });
        QObject::connect(&engine, &AgentEngine::diffProposed, &context_, [this](const QVariantList& diffs) {
            if (options_.json) print_json({{"event", "diff"}, {"diffs", QJsonArray::fromVariantList(diffs)}});
        });
        QObject::connect(&engine, &AgentEngine::busyChanged, &context_, [](bool busy) {
            if (!busy) QCoreApplication::quit();
        });
    }

    int run() {
        engine_.send_user_message(QString::fromStdString(options_.request));
        if (!engine_.is_busy()) return 2;  // a blank request
        QCoreApplication::exec();
        if (cancelled_ || interrupts.load() > 0) return 130;
        return !final_text_.empty() && !reached_limit_ ? 0 : 1;
    }

    // Ctrl+C: a question waiting on the terminal is dropped (the engine
    // releases its side itself) and the turn is asked to stop.
    void interrupt() {
        if (asking_) {
            stop_reading();
            std::cerr << std::endl;
        }
        engine_.stop();
    }

private:
    // On a terminal the answer is read as the event loop sees it arrive, so
    // that Ctrl+C is heard while the question waits.
    void approve(const QString& text, const ApprovalReply& reply) {
        if (::isatty(STDIN_FILENO) != 0) {
            std::cerr << "Approve " << text.toStdString() << "? [y/N] " << std::flush;
            asking_ = Question{text, reply, {}};
            stdin_notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &context_);
            QObject::connect(stdin_notifier_, &QSocketNotifier::activated, &context_, [this] { read_answer(); });
            return;
        }
        if (!options_.yes && !options_.json) {
            std::cerr << "denied (no terminal to ask; pass --yes to approve): " << text.toStdString() << std::endl;
        }
        answer(text, reply, options_.yes);
    }

    void read_answer() {
        if (!asking_) return;
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            asking_->typed.append(buffer, static_cast<std::size_t>(n));
            if (asking_->typed.find('\n') == std::string::npos && asking_->typed.size() < MAX_ANSWER_BYTES) return;
        } else {
            std::cerr << std::endl;  // end of input (or a failed read): no answer
        }
        const Question question = std::move(*asking_);
        stop_reading();
        const char first = question.typed.empty() ? '\0' : question.typed[0];
        answer(question.text, question.reply, first == 'y' || first == 'Y');
    }

    // The notifier may be the one whose signal is being handled: it goes once that is over.
    void stop_reading() {
        asking_.reset();
        if (stdin_notifier_ == nullptr) return;
        stdin_notifier_->setEnabled(false);
        stdin_notifier_->deleteLater();
        stdin_notifier_ = nullptr;
    }

    void answer(const QString& text, const ApprovalReply& reply, bool allowed) {
        if (options_.json) print_json({{"event", "approval"}, {"text", text}, {"allowed", allowed}});
        reply(allowed);
    }

    static constexpr std::size_t MAX_ANSWER_BYTES = 4096;

    struct Question {
        QString text;
        ApprovalReply reply;
        std::string typed;
    };

    AgentEngine& engine_;
    const AgentCliOptions& options_;
    QObject context_;
    std::optional<Question> asking_;
    QSocketNotifier* stdin_notifier_ = nullptr;  // a child of context_ while a question waits
    bool chunks_ = false;
    bool reached_limit_ = false;
    bool cancelled_ = false;
    std::string final_text_;
};

// Undoes the chat's last turn that changed files; returns the exit status.
int undo_last(AgentEngine& engine, bool force) {
    const std::shared_ptr<Checkpoints> checkpoints = engine.checkpoints();
    const std::shared_ptr<ProjectService> project = engine.project_service();
    if (!checkpoints || !project) {
        std::cerr << "brenvik-agent: undo needs the history database and a project" << std::endl;
        return 1;
    }
    const std::optional<std::int64_t> id = checkpoints->last_turn(engine.session_id());
    if (!engine.session_id() || !id) {
        std::cerr << "brenvik-agent: no agent turn to undo in this chat" << std::endl;
        return 1;
    }
    std::set<std::string> overwrite;
    if (force) {
        for (const UndoFile& file : checkpoints->preview(*id, *project).files) overwrite.insert(file.path);
    }
    bool kept = false;
    bool failed = false;
    for (const UndoOutcome& outcome : checkpoints->undo(*id, *project, overwrite)) {
        std::cout << undo_outcome_text(outcome) << std::endl;
        kept = kept || outcome.status == UndoStatus::KEPT_CHANGED;
        failed = failed || outcome.status == UndoStatus::FAILED;
    }
    std::cerr << Checkpoints::COMMANDS_NOTE << std::endl;
    if (kept) std::cerr << "Files changed after the turn were left alone; --force restores them too." << std::endl;
    return failed ? 1 : kept ? 3 : 0;
}

}  // namespace

AgentCliParse parse_agent_cli(const std::vector<std::string>& args) {
    AgentCliParse parse;
    AgentCliOptions options;
    bool no = false;
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "-h" || arg == "--help") {
            parse.error = "help";
            return parse;
        } else if (arg == "--project") {
            options.project = value();
            if (!options.project) return {std::nullopt, "--project needs a folder"};
        } else if (arg == "--autonomy") {
            const auto level = value();
            if (!level) return {std::nullopt, "--autonomy needs a level"};
            for (AutonomyLevel candidate : kLevels) {
                if (*level == brenvik::value(candidate)) options.autonomy = candidate;
            }
            if (!options.autonomy) return {std::nullopt, "unknown autonomy level: " + *level};
        } else if (arg == "--yes") {
            options.yes = true;
        } else if (arg == "--no") {
            no = true;
        } else if (arg == "--session") {
            options.session = value();
            if (!options.session) return {std::nullopt, "--session needs an id"};
        } else if (arg == "--new-session") {
            options.new_session = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--undo-last") {
            options.undo_last = true;
        } else if (arg == "--force") {
            options.force = true;
        } else if (arg == "--") {
            words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return {std::nullopt, "unknown option: " + arg};
        } else {
            words.push_back(arg);
        }
    }
    if (options.yes && no) return {std::nullopt, "--yes and --no exclude each other"};
    if (options.session && options.new_session) return {std::nullopt, "--session and --new-session exclude each other"};
    for (const std::string& word : words) options.request += (options.request.empty() ? "" : " ") + word;
    if (options.force && !options.undo_last) return {std::nullopt, "--force goes with --undo-last"};
    if (options.undo_last) {
        if (!options.request.empty() || options.new_session) {
            return {std::nullopt, "--undo-last takes no request and no --new-session"};
        }
        parse.options = std::move(options);
        return parse;
    }
    if (is_blank(options.request)) return {std::nullopt, "no request given"};
    parse.options = std::move(options);
    return parse;
}

int agent_cli_main(int argc, char** argv) {
    const AgentCliParse parse = parse_agent_cli(std::vector<std::string>(argv, argv + argc));
    if (!parse.options) {
        if (parse.error == "help") {
            std::cout << AGENT_CLI_USAGE;
            return 0;
        }
        std::cerr << "brenvik-agent: " << parse.error << "\n" << AGENT_CLI_USAGE;
        return 2;
    }
    const AgentCliOptions& options = *parse.options;
    try {
        const std::string project =
            options.project ? *options.project : std::filesystem::current_path().string();
        // The folder the program happens to start in is taken for the
        // project only when it is one: not the home folder or "/", which
        // hold the user's keys and the application's own settings.
        if (!options.project) {
            switch (ProjectService::broad_folder(project)) {
                case ProjectService::BroadFolder::HOME:
                    std::cerr << "brenvik-agent: Refusing to open your home folder as a project; pass --project ~ "
                                 "to do it anyway"
                              << std::endl;
                    return 2;
                case ProjectService::BroadFolder::FILESYSTEM_ROOT:
                    std::cerr << "brenvik-agent: Refusing to open / as a project; pass --project / to do it anyway"
                              << std::endl;
                    return 2;
                case ProjectService::BroadFolder::NONE:
                    break;
            }
        }
        const Paths paths = resolve_data_paths();
        QCoreApplication app(argc, argv);
        Settings settings = Settings::load(paths);
        if (options.autonomy) settings.autonomy_level = *options.autonomy;  // for this run only
        Database db(paths.db_path());
        AgentStack stack = build_agent_stack(settings, &db, paths);
        if (!stack.engine) {
            std::cerr << "brenvik-agent: the agent could not be set up" << std::endl;
            return 1;
        }
        AgentEngine& engine = *stack.engine;

        std::string open_error;
        QObject guard;
        const auto connection = QObject::connect(&engine, &AgentEngine::errorOccurred, &guard,
                                                 [&](const QString& text) { open_error = text.toStdString(); });
        engine.set_project(QString::fromStdString(project));
        QObject::disconnect(connection);
        if (!open_error.empty()) {
            std::cerr << "brenvik-agent: " << open_error << std::endl;
            return 1;
        }
        if (options.session) {
            if (!db.get_session(*options.session)) {
                std::cerr << "brenvik-agent: no chat session " << *options.session << std::endl;
                return 2;
            }
            engine.set_session(*options.session);
        } else if (!options.new_session) {
            // Go on with this project's latest chat, as the window would show it.
            const auto latest = db.list_sessions(engine.project_id(), 1);
            if (!latest.empty()) engine.set_session(latest.front().id);
        }

        if (options.undo_last) {
            const int code = undo_last(engine, options.force);
            engine.shutdown();
            return code;
        }

        CliTurn turn(engine, options);
        if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        QSocketNotifier notifier(interrupt_pipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &engine, [&turn] {
            char byte = 0;
            [[maybe_unused]] const ssize_t n = ::read(interrupt_pipe[0], &byte, 1);
            turn.interrupt();
        });
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);

        const int code = turn.run();
        engine.shutdown();
        return code;
    } catch (const std::exception& e) {
        std::cerr << "brenvik-agent: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace brenvik
