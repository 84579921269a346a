// Peak memory of one agent turn whose reply writes a large file: the reply
// streams in from a server in another process (16 KB deltas), the engine
// parses the call, writes the file, records the turn in the database and
// sends the history on to the model, which then answers in prose. Prints
// how far the resident memory rose above where it stood before the turn,
// as a multiple of the file's size, and how much the database grew.
//
// With --prose the reply is that much plain text instead.
//
// Pass (exit 0) when the peak stays within 4x the content and the file is
// written whole; a call above the argument limit of 8 MiB (--mb 9 and more)
// passes when it is refused and the turn ends.
//
//   build/bench/bench_write_memory [--mb 8] [--prose]

#include "agent/agent_engine.h"
#include "agent/tool_protocol.h"
#include "common/scripted_server.h"
#include "common/temp_dir.h"
#include "core/allocator.h"
#include "db/database.h"
#include "workspace/command_runner.h"
#include "workspace/indexer.h"
#include "workspace/project_service.h"

#include <QCoreApplication>
#include <QThread>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace brenvik;
namespace fs = std::filesystem;

constexpr double kMaxFactor = 4.0;

// A field of /proc/self/status in MB.
double status_mb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return 0;
}

std::string content_of(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 100);
    for (int i = 1; out.size() < bytes; ++i) {
        out += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again\n";
    }
    out.resize(bytes - 1);
    out += '\n';
    return out;
}

// Runs the server in a child process, so that its copies of the script and
// of the requests stay out of the numbers; returns its endpoint.
std::string start_server(std::size_t bytes, bool prose, int& keep_alive, pid_t& child) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::exit(2);
    child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        testing::ScriptedServer server;
        testing::ScriptedReply write = testing::reply(
            prose ? content_of(bytes)
                  : testing::tool_call_text("write_file", {{"path", "big.txt"}, {"content", content_of(bytes)}},
                                            "Writing it."));
        write.piece_bytes = 16 * 1024;
        server.push(std::move(write));
        server.set_fallback(testing::reply("Done."));
        const std::string endpoint = server.endpoint() + "\n";
        if (::write(ready[1], endpoint.data(), endpoint.size()) < 0) std::_Exit(2);
        char byte = 0;
        while (::read(hold[0], &byte, 1) > 0) {
        }
        std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    keep_alive = hold[1];
    std::string endpoint;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') endpoint += c;
    ::close(ready[0]);
    return endpoint;
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 8;
    bool prose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--mb" && i + 1 < argc) mb = std::strtod(argv[i + 1], nullptr);
        if (std::string(argv[i]) == "--prose") prose = true;
    }
    const auto bytes = static_cast<std::size_t>(mb * 1000 * 1000);
    int keep_alive = -1;
    pid_t child = 0;
    const std::string endpoint = start_server(bytes, prose, keep_alive, child);  // before any thread exists

    return_large_blocks_to_system();
    QCoreApplication app(argc, argv);
    testing::TempDir project("brenvik-bench-write");
    testing::TempDir data("brenvik-bench-write-data");
    const fs::path db_path = data.path() / "studio.db";
    int code = 0;
    {
        Database db(db_path);
        Settings settings;
        settings.endpoint = endpoint;
        settings.model = "m";
        settings.context_window = 1 << 20;
        settings.autonomy_level = AutonomyLevel::FULL_AGENT;
        AgentCollaborators with;
        with.db = &db;
        with.project_service = std::make_shared<ProjectService>(&db, data.path() / "snapshots");
        with.command_runner = std::make_shared<CommandRunner>();
        with.indexer = std::make_shared<Indexer>(*with.project_service, &db);
        AgentEngine engine(settings, std::move(with));
        engine.set_project(QString::fromStdString(project.path().string()));
        engine.wait_for_indexing();
        QCoreApplication::processEvents();

        const auto db_before = fs::file_size(db_path);
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak from here
        const double start = status_mb("VmRSS:");
        engine.send_user_message(QStringLiteral("Write big.txt."));
        while (engine.is_busy()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        QCoreApplication::processEvents();
        const double peak = status_mb("VmHWM:");
        engine.shutdown();
        const double content_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
        const double factor = (peak - start) / content_mb;  // both in MiB
        std::error_code ec;
        const auto written = fs::file_size(project.path() / "big.txt", ec);
        const double db_growth = static_cast<double>(fs::file_size(db_path) - db_before) / (1024.0 * 1024.0);
        std::printf("%s %.1f MB: resident %.1f MB before the turn, peak %.1f MB (+%.1f MB = %.2fx the content); "
                    "file %s; database +%.1f MB\n",
                    prose ? "prose reply" : "write_file content", content_mb, start, peak, peak - start, factor,
                    prose ? "none" : ec ? "not written" : (written == bytes ? "written whole" : "written short"),
                    db_growth);
        const bool over_limit = bytes > MAX_TOOL_ARGUMENT_BYTES;
        if (prose) {
            code = factor > kMaxFactor ? 1 : 0;
        } else if (over_limit ? !ec : (ec || written != bytes || factor > kMaxFactor)) {
            code = 1;
        }
    }
    ::close(keep_alive);
    ::waitpid(child, nullptr, 0);
    return code;
}
