#include "app/agent_cli.h"

#include "agent/agent_engine.h"
#include "agent/checkpoints.h"
#include "agent/project_instructions.h"
#include "agent/tool_specs.h"
#include "app/agent_cli_mcp.h"
#include "app/agent_cli_sessions.h"
#include "app/agent_cli_terminal.h"
#include "app/agent_stack.h"
#include "app/data_paths.h"
#include "core/home_folder.h"
#include "core/text.h"
#include "db/database.h"
#include "db/history_open.h"
#include "inference/brenvik_client.h"
#include "workspace/fs_util.h"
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
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace brenvik {

namespace {

// Ctrl+C: the first asks the turn to stop (through the event loop), the second quits.
int interrupt_pipe[2] = {-1, -1};
// Written by the signal handler and read by run() to choose the exit status.
std::atomic<int> interrupts{0};

// Runs in signal context, where only async-signal-safe calls such as write and _exit are allowed:
// no streams, no Qt, no allocation.
extern "C" void on_interrupt(int) {
    // fetch_add returns the count before this signal: 0 the first time, which goes on to the pipe,
    // and 1 the second time, which ends the process at once without destructors. 130 is the shell
    // convention of 128 plus SIGINT's 2.
    if (interrupts.fetch_add(1) >= 1) _exit(130);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(interrupt_pipe[1], &byte, 1);
}

QString main_argument(const QVariantMap& call) {
    const QVariantMap args = call.value("arguments").toMap();
    for (const char* key : {"path", "command", "query", "src", "message"}) {
        const QString value = args.value(key).toString();
        if (!value.isEmpty()) return value;
    }
    return {};
}

bool runs_a_command(const QVariantMap& call) {
    const QString status = call.value("status").toString();
    return tool_is(call.value("name").toString().toStdString(), &ToolSpec::shell) && (status == "ok" || status == "error");
}

// Compact output escapes line breaks inside strings, so each event takes exactly one line, and
// endl flushes it so that a program reading the pipe sees it at once.
void print_json(const QJsonObject& object) {
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

// Runs one turn and reports it; returns the exit status.
class CliTurn {
public:
    CliTurn(AgentEngine& engine, const AgentCliOptions& options)
        : engine_(engine), options_(options), colour_(use_colour(STDERR_FILENO, options.no_color)) {
        QObject::connect(&engine, &AgentEngine::assistantChunk, &context_, [this](const QString& text) {
            chunks_ = true;
            if (options_.json) {
                print_json({{"event", "chunk"}, {"text", text}});
            } else {
                std::cout << terminal_text(text) << std::flush;
            }
        });
        QObject::connect(&engine, &AgentEngine::assistantMessage, &context_, [this](const QString& text) {
            final_text_ = text.toStdString();
            if (options_.json) {
                print_json({{"event", "message"}, {"text", text}});
            } else if (!chunks_) {
                std::cout << terminal_text(final_text_) << std::flush;
            }
            if (!options_.json && (chunks_ || !final_text_.empty())) std::cout << std::endl;
        });
        QObject::connect(&engine, &AgentEngine::toolCallStarted, &context_, [this](const QVariantMap& call) {
            // A change proposed before this call is not the one its question asks about.
            pending_diff_.clear();
            if (options_.json) print_json({{"event", "tool_started"}, {"call", QJsonObject::fromVariantMap(call)}});
        });
        QObject::connect(&engine, &AgentEngine::toolCallFinished, &context_, [this](const QVariantMap& call) {
            if (options_.json) {
                print_json({{"event", "tool_finished"}, {"call", QJsonObject::fromVariantMap(call)}});
                return;
            }
            std::string line = "[tool] " + terminal_text(call.value("name").toString(), true);
            const QString arg = main_argument(call);
            if (!arg.isEmpty()) line += " " + terminal_text(arg, true);
            line += " -> " + terminal_text(call.value("status").toString(), true);
            const QString error = call.value("error").toString();
            if (call.value("status").toString() == "error" && !error.isEmpty()) line += ": " + terminal_text(error, true);
            std::cerr << line << std::endl;
            if (runs_a_command(call)) std::cerr << command_output_shown(call.value("output").toString()) << std::flush;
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
                std::cerr << "  - " << terminal_text(step.toMap().value("title").toString(), true) << std::endl;
            }
        });
        QObject::connect(&engine, &AgentEngine::statusChanged, &context_, [this](const QString& text) {
            if (text == "Reached iteration limit.") reached_limit_ = true;
            if (text == "Cancelled.") cancelled_ = true;
            if (options_.json) print_json({{"event", "status"}, {"text", text}});
        });
        QObject::connect(&engine, &AgentEngine::budgetChanged, &context_, [this](int used, int window) {
            if (options_.json) print_json({{"event", "budget"}, {"used", used}, {"window", window}});
        });
        QObject::connect(&engine, &AgentEngine::errorOccurred, &context_, [this](const QString& text) {
            if (options_.json) {
                print_json({{"event", "error"}, {"text", text}});
            } else {
                std::cerr << "error: " << terminal_text(text) << std::endl;
            }
        });
        QObject::connect(&engine, &AgentEngine::diffProposed, &context_, [this](const QVariantList& diffs) {
            if (options_.json) {
                print_json({{"event", "diff"}, {"diffs", QJsonArray::fromVariantList(diffs)}});
            } else {
                pending_diff_ = change_diff_lines(diffs);  // shown with the question that follows, if one does
            }
        });
        // Native and text calls are reported alike; --json says which carried each.
        QObject::connect(&engine, &AgentEngine::toolProtocolChosen, &context_, [this](const QString& protocol) {
            if (options_.json) print_json({{"event", "tool_protocol"}, {"protocol", protocol}});
        });
        QObject::connect(&engine, &AgentEngine::assistantThought, &context_, [this](const QString& text, double seconds) {
            if (options_.json) {
                print_json({{"event", "thought"}, {"text", text}, {"seconds", seconds}});
            } else {
                std::cerr << "[" << thought_label(seconds) << "]" << std::endl;
            }
        });
        QObject::connect(&engine, &AgentEngine::instructionsInUse, &context_,
                         [this](const QStringList& files, bool fallback) {
                             if (options_.json) {
                                 print_json({{"event", "instructions"},
                                             {"files", QJsonArray::fromStringList(files)},
                                             {"fallback", fallback}});
                                 return;
                             }
                             std::vector<std::string> names;
                             for (const QString& file : files) names.push_back(file.toStdString());
                             if (!names.empty()) {
                                 std::cerr << "[instructions] " << terminal_text(instructions_in_use_text(names, fallback), true)
                                           << std::endl;
                             }
                         });
        QObject::connect(&engine, &AgentEngine::conversationSummarised, &context_,
                         [this](const QString& summary, int messages) {
                             summarised_ = true;
                             if (options_.json) {
                                 print_json({{"event", "summary"}, {"text", summary}, {"messages", messages}});
                                 return;
                             }
                             std::cerr << "[summary] Earlier conversation summarised (" << messages << " messages)"
                                       << std::endl;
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
        // A summary asked for with /compact is the whole of its turn.
        const bool answered = !final_text_.empty() || summarised_;
        return answered && !reached_limit_ && engine_.last_turn_saved() ? 0 : 1;
    }

    // Ctrl+C: a question waiting on the terminal is dropped (the engine
    // releases its side itself) and the turn is asked to stop.
    void interrupt() {
        if (asking_) {
            stop_reading();
            // Moves the cursor off the line of the abandoned prompt.
            std::cerr << std::endl;
        }
        engine_.stop();
    }

private:
    // On a terminal the answer is read as the event loop sees it arrive, so
    // that Ctrl+C is heard while the question waits. A change to be applied
    // is shown first.
    void approve(const QString& text, const ApprovalReply& reply) {
        std::vector<std::string> diff = std::move(pending_diff_);
        pending_diff_.clear();
        const bool terminal = ::isatty(STDIN_FILENO) != 0;
        const std::size_t shown = show_diff(diff, 0, SHOWN_DIFF_LINES, terminal);
        if (terminal) {
            asking_ = Question{text, reply, {}, std::move(diff), shown};
            ask();
            stdin_notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &context_);
            QObject::connect(stdin_notifier_, &QSocketNotifier::activated, &context_, [this] { read_answer(); });
            return;
        }
        if (!options_.yes && !options_.json) {
            std::cerr << "denied (no terminal to ask; pass --yes to approve): " << terminal_text(text) << std::endl;
        }
        answer(text, reply, options_.yes);
    }

    // Writes the diff's lines from `from` on, at most `count` of them, and
    // what is left; returns where it stopped.
    std::size_t show_diff(const std::vector<std::string>& diff, std::size_t from, std::size_t count,
                          bool can_show_all) const {
        const std::size_t end = from + std::min(count, diff.size() - from);
        for (std::size_t i = from; i < end; ++i) std::cerr << diff_line_shown(diff[i], colour_) << '\n';
        if (end < diff.size()) std::cerr << more_lines_note(diff.size() - end, can_show_all) << '\n';
        std::cerr << std::flush;
        return end;
    }

    void ask() {
        // Keys typed before the question (while the reply streamed, say) must
        // not answer it, nor anything a command pushed into the terminal.
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        std::cerr << "Approve " << terminal_text(asking_->text) << "? [y/N] " << std::flush;
    }

    void read_answer() {
        if (!asking_) return;
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            asking_->typed.append(buffer, static_cast<std::size_t>(n));
            if (asking_->typed.find('\n') == std::string::npos && asking_->typed.size() < MAX_ANSWER_BYTES) return;
            const char key = asking_->typed[0];
            if ((key == 'd' || key == 'D') && asking_->shown < asking_->diff.size()) {
                asking_->shown = show_diff(asking_->diff, asking_->shown, asking_->diff.size(), true);
                asking_->typed.clear();
                ask();
                return;
            }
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
        // Disabled right away, since deleteLater() keeps the object alive until control is back in
        // the event loop and it could fire again for unread input.
        stdin_notifier_->setEnabled(false);
        stdin_notifier_->deleteLater();
        stdin_notifier_ = nullptr;
    }

    void answer(const QString& text, const ApprovalReply& reply, bool allowed) {
        // Printed before the reply is given, so this event precedes whatever the decision sets
        // off.
        if (options_.json) print_json({{"event", "approval"}, {"text", text}, {"allowed", allowed}});
        reply(allowed);
    }

    // Checked after each read of at most 256 bytes, so the typed text can end up at 4095 + 256 =
    // 4351 bytes.
    static constexpr std::size_t MAX_ANSWER_BYTES = 4096;

    struct Question {
        QString text;
        ApprovalReply reply;
        std::string typed;
        std::vector<std::string> diff;  // the change asked about, as shown
        std::size_t shown = 0;          // lines of it on the screen
    };

    AgentEngine& engine_;
    const AgentCliOptions& options_;
    const bool colour_;
    QObject context_;
    std::optional<Question> asking_;
    QSocketNotifier* stdin_notifier_ = nullptr;  // a child of context_ while a question waits
    std::vector<std::string> pending_diff_;  // a change proposed, awaiting its question
    bool chunks_ = false;
    bool reached_limit_ = false;
    bool cancelled_ = false;
    std::string final_text_;
    bool summarised_ = false;
};

// Undoes the latest turn that changed files, in the project or, given a
// chat, in that chat; returns the exit status.
int undo_last(AgentEngine& engine, const std::optional<std::string>& session, bool force) {
    const std::shared_ptr<Checkpoints> checkpoints = engine.checkpoints();
    const std::shared_ptr<ProjectService> project = engine.project_service();
    const std::optional<std::filesystem::path> root = project ? project->root() : std::nullopt;
    if (!checkpoints || !root) {
        std::cerr << "brenvik-agent: undo needs the history database and a project" << std::endl;
        return 1;
    }
    // A turn cut off by a crash is closed first, so that it can be undone too.
    checkpoints->recover_interrupted(session);
    const std::optional<std::int64_t> id =
        session ? checkpoints->last_turn(session) : checkpoints->last_turn_in(engine.project_id(), *root);
    if (!id) {
        std::cerr << "brenvik-agent: no agent turn to undo in this " << (session ? "chat" : "project") << std::endl;
        return 1;
    }
    const UndoPlan plan = checkpoints->preview(*id, *project);
    for (const std::string& note : undo_plan_notes(plan)) std::cerr << note << std::endl;
    std::set<std::string> overwrite;
    if (force) {
        for (const UndoFile& file : plan.files) overwrite.insert(file.path);
    }
    bool kept = false;
    bool failed = false;
    for (const UndoOutcome& outcome : checkpoints->undo(*id, *project, overwrite)) {
        std::cout << terminal_text(undo_outcome_text(outcome)) << std::endl;
        kept = kept || outcome.status == UndoStatus::KEPT_CHANGED;
        failed = failed || outcome.status == UndoStatus::FAILED;
    }
    std::cerr << Checkpoints::COMMANDS_NOTE << std::endl;
    if (kept) std::cerr << "Files changed after the turn were left alone; --force restores them too." << std::endl;
    return failed ? 1 : kept ? 3 : 0;
}

int usage_error(const std::string& reason) {
    std::cerr << "brenvik-agent: " << reason << "\n" << AGENT_CLI_USAGE;
    return 2;
}

// The request of a run that takes it from standard input; an exit status
// when there is none to be had.
std::variant<std::string, int> request_from_stdin(RequestSource source) {
    if (source == RequestSource::STDIN_IF_PIPED && ::isatty(STDIN_FILENO) != 0) {
        return usage_error("no request given");
    }
    const std::optional<std::string> text = read_request(STDIN_FILENO);
    if (!text) {
        const int error = errno;
        std::cerr << "brenvik-agent: "
                  << (error == EFBIG ? "the request on standard input is larger than 4 MB"
                                     : "could not read the request from standard input: " +
                                           std::string(std::strerror(error)))
                  << std::endl;
        return 2;
    }
    if (is_blank(*text)) return usage_error("no request given");
    return *text;
}

// Which chat the run goes on in: the one named, the project's latest, or a
// new one. Says which on standard error (--json: as the first event).
void choose_session(AgentEngine& engine, Database& db, const AgentCliOptions& options) {
    if (options.session) {
        engine.set_session(*options.session);
    } else if (!options.new_session) {
        // Go on with this project's latest chat, as the window would show it.
        const auto latest = db.list_sessions(engine.project_id(), 1);
        if (!latest.empty()) engine.set_session(latest.front().id);
    }
    const bool fresh = !engine.session_id();
    if (fresh) {
        Session session;
        session.project_id = engine.project_id();
        engine.set_session(db.create_session(session).id);
    }
    const std::string id = *engine.session_id();
    if (options.json) {
        print_json({{"event", "session"}, {"id", QString::fromStdString(id)}, {"new", fresh}});
    } else {
        std::cerr << "session " << id << (fresh ? " (new)" : " (continued)") << std::endl;
    }
}

}  // namespace

int agent_cli_main(int argc, char** argv) {
    const AgentCliParse parse = parse_agent_cli(std::vector<std::string>(argv, argv + argc));
    if (!parse.options) return usage_error(parse.error);
    AgentCliOptions options = *parse.options;
    if (options.action == AgentCliAction::HELP) {
        std::cout << AGENT_CLI_HELP;
        return 0;
    }
    if (options.action == AgentCliAction::VERSION) {
        std::cout << agent_cli_version();
        return 0;
    }
    if (options.action == AgentCliAction::RUN && options.request_from != RequestSource::ARGUMENTS) {
        std::variant<std::string, int> request = request_from_stdin(options.request_from);
        if (const int* code = std::get_if<int>(&request)) return *code;
        options.request = std::get<std::string>(std::move(request));
    }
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
        if (options.action == AgentCliAction::LIST_SESSIONS) {
            Database db(paths.db_path());
            std::optional<std::filesystem::path> root;
            if (options.project) root = fs_util::real_path(expand_home(*options.project), true);
            if (print_sessions(db, root, options.json, std::cout) == 0 && !options.json) {
                std::cerr << "brenvik-agent: no chats" << (root ? " in this project" : "") << std::endl;
            }
            return 0;
        }
        // The turn's first request needs the HTTP library: it opens while
        // the settings, the history and the project do.
        std::thread http_library;
        if (options.action == AgentCliAction::RUN) http_library = std::thread(&BrenvikClient::open_http_library);
        const struct Joined {
            std::thread& thread;
            ~Joined() {
                if (thread.joinable()) thread.join();
            }
        } joined{http_library};
        if (options.action == AgentCliAction::MCP_LIST || options.action == AgentCliAction::MCP_TRUST) {
            mcp::ToolServers servers(paths.app_data_dir);
            // Listing starts the servers to ask them for their tools; trusting starts nothing.
            const bool start = options.action == AgentCliAction::MCP_LIST;
            for (const std::string& problem : servers.load(fs_util::real_path(expand_home(project), true), start)) {
                std::cerr << "brenvik-agent: " << terminal_text(problem, true) << std::endl;
            }
            if (options.action == AgentCliAction::MCP_TRUST) {
                return trust_project_servers(
                    servers, [&] { return options.yes || confirm_on_terminal("Trust them?"); }, std::cout);
            }
            if (print_tool_servers(servers, options.json, std::cout) == 0 && !options.json) {
                std::cerr << "brenvik-agent: no tool servers are configured (" << servers.user_config().string() << ")"
                          << std::endl;
            }
            return 0;
        }
        QCoreApplication app(argc, argv);
        Settings settings = Settings::load(paths);
        // For this run only: the settings file is not written.
        if (options.autonomy) settings.autonomy_level = *options.autonomy;
        if (options.sandbox) settings.command_sandbox = *options.sandbox;
        if (options.model) settings.model = *options.model;
        if (options.tool_protocol) settings.tool_protocol = *options.tool_protocol;
        // Without its history a run could not be undone or continued: it stops,
        // and a damaged file stays for the window to keep aside.
        HistoryOpen opened = open_history(paths.db_path(), /*set_aside_damage=*/false);
        if (!opened.db) {
            std::cerr << "brenvik-agent: " << history_problem_text(opened, paths.db_path(), false) << std::endl;
            return 1;
        }
        Database& db = *opened.db;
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
            std::cerr << "brenvik-agent: " << terminal_text(open_error) << std::endl;
            return 1;
        }
        if (options.session && !db.get_session(*options.session)) {
            std::cerr << "brenvik-agent: no chat session " << terminal_text(*options.session, true) << std::endl;
            return 2;
        }

        if (options.action == AgentCliAction::UNDO_LAST) {
            const int code = undo_last(engine, options.session, options.force);
            engine.shutdown();
            return code;
        }

        // A one-shot run has no later turn: its tool servers are given their start-up time now.
        if (const auto servers = engine.tool_servers()) {
            servers->hub()->wait_until_started(mcp::INITIALIZE_TIMEOUT);
            if (!servers->untrusted().empty()) {
                std::cerr << "brenvik-agent: this project's own tool servers do not run until you trust them "
                             "(brenvik-agent --mcp-trust)"
                          << std::endl;
            }
        }
        choose_session(engine, db, options);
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
