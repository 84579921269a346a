/*
 * Runs a ChatWorker against a local HTTP server whose handlers are written in each test, and
 * compares the signals it emits, in order, with an exact expected list. A test registers its
 * handler, starts the server, builds a client on the server's endpoint and hands it to the worker
 * together with the messages. Most runs go through one helper that records on the worker's thread
 * and waits for its end; the queued case connects by itself, because there the thread that
 * receives a signal is what is tested.
 */
#include "inference/chat_worker.h"
#include "inference/local_server.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brenvik {
namespace {

using inference_test::Gate;
using inference_test::LocalServer;
using inference_test::delta_line;
using inference_test::stream_pieces;

using Event = std::pair<std::string, std::string>;  // signal name, text

// QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
// statics beside the instance and not locals. The first call creates the application, later calls
// return the same one.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "test_chat_worker";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the worker to its end and returns its signals in the order they came.
std::vector<Event> run_worker(ChatWorker& worker) {
    app();
    // Written on the worker thread, read after wait(). The lock makes that
    // order visible to the thread sanitizer, which cannot see inside Qt's wait.
    std::vector<Event> events;
    std::mutex events_mutex;
    // The inner lambda takes `kind` by value: it is a parameter of the outer call, which has
    // returned long before a signal arrives.
    const auto record = [&events, &events_mutex](const char* kind) {
        return [&events, &events_mutex, kind](const QString& text) {
            const std::lock_guard<std::mutex> lock(events_mutex);
            events.emplace_back(kind, text.toStdString());
        };
    };
    // Direct connections run the recorder on the thread that emits. The test thread sits in wait()
    // and runs no event loop, so queued calls would still be undelivered when the events are
    // returned.
    QObject::connect(&worker, &ChatWorker::chunk, &worker, record("chunk"), Qt::DirectConnection);
    QObject::connect(&worker, &ChatWorker::finished_text, &worker, record("finished_text"), Qt::DirectConnection);
    QObject::connect(&worker, &ChatWorker::failed, &worker, record("failed"), Qt::DirectConnection);
    worker.start();
    EXPECT_TRUE(worker.wait(30000));
    const std::lock_guard<std::mutex> lock(events_mutex);
    return events;
}

BrenvikClient client_for(const LocalServer& server) {
    auto settings = std::make_shared<Settings>();
    settings->endpoint = server.endpoint();
    return BrenvikClient(settings);
}

ChatMessages hello() { return {Json{{"role", "user"}, {"content", "hello"}}}; }

TEST(ChatWorker, StreamsChunksThenOneFinishedText) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("Hel")}, {delta_line("lo")}, {"data: [DONE]\n"}});
    });
    server.start();
    ChatWorker worker(client_for(server), hello());
    EXPECT_EQ(run_worker(worker),
              (std::vector<Event>{{"chunk", "Hel"}, {"chunk", "lo"}, {"finished_text", "Hello"}}));
}

// As the window connects: a receiver on the GUI thread and the default
// connection, so every signal is queued to that thread and arrives in order.
TEST(ChatWorker, SignalsAreQueuedToTheReceiversThreadInOrder) {
    // run_worker() is not used here, so the application that processEvents() needs has to be made
    // by hand.
    app();
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        stream_pieces(res, {{delta_line("Hel")}, {delta_line("lo")}, {"data: [DONE]\n"}});
    });
    server.start();
    ChatWorker worker(client_for(server), hello());
    QObject receiver;
    std::vector<Event> events;
    bool all_on_receiver_thread = true;
    const auto record = [&](const char* kind) {
        return [&, kind](const QString& text) {
            // No lock is needed: queued calls run on the receiver's thread, which is also the
            // thread that reads `events`. A single call elsewhere turns the flag false for good.
            all_on_receiver_thread = all_on_receiver_thread && QThread::currentThread() == receiver.thread();
            events.emplace_back(kind, text.toStdString());
        };
    };
    QObject::connect(&worker, &ChatWorker::chunk, &receiver, record("chunk"));
    QObject::connect(&worker, &ChatWorker::finished_text, &receiver, record("finished_text"));
    QObject::connect(&worker, &ChatWorker::failed, &receiver, record("failed"));
    worker.start();
    // Once the thread has ended, its signals are all posted, so the empty list checked next shows
    // queueing and not a worker that was still busy.
    ASSERT_TRUE(worker.wait(30000));
    EXPECT_TRUE(events.empty()) << "nothing is delivered before the receiver's thread runs its events";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (events.size() < 3 && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents();
    EXPECT_EQ(events, (std::vector<Event>{{"chunk", "Hel"}, {"chunk", "lo"}, {"finished_text", "Hello"}}));
    EXPECT_TRUE(all_on_receiver_thread);
}

TEST(ChatWorker, CancelledBeforeTheFirstLineFinishesEmpty) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        // The gate holds the reply back before its first real line, so a finish with empty text
        // comes from the cancel and not from a stream that ran out.
        stream_pieces(res, {{"", [&] { server.release.wait(); }}, {delta_line("late")}});
    });
    server.start();
    ChatWorker worker(client_for(server), hello());
    // Cancelled before start(), so the request has to survive the start of the thread.
    worker.cancel();
    EXPECT_EQ(run_worker(worker), (std::vector<Event>{{"finished_text", ""}}));
}

TEST(ChatWorker, FailuresGiveOneFailedSignal) {
    LocalServer server;
    server.http().Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content("bad key", "text/plain");
    });
    server.start();

    ChatWorker unauthorised(client_for(server), hello());
    EXPECT_EQ(run_worker(unauthorised),
              (std::vector<Event>{
                  {"failed", "HTTP 401 from inference endpoint (check your API key / authorization): bad key"}}));

    // The handler would answer 401 to this worker as well. Getting the message about the type
    // instead shows that the bad input is reported before any reply counts.
    ChatWorker broken_input(client_for(server), {Json(42)});
    EXPECT_EQ(run_worker(broken_input),
              (std::vector<Event>{
                  {"failed", "Unexpected error: Unsupported message type: integer; expected dict or Message"}}));
}

}  // namespace
}  // namespace brenvik
