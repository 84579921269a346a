/*
 * Runs whole engine turns synchronously from a test body and turns their signals into comparable
 * strings. A global test environment owns the Qt application, which the event loop needs before a
 * signal from another thread can be delivered. `run_turn` empties the recorder, sends the request
 * and polls through `wait_until`, which pumps that loop until the recorder has seen `busy:false`.
 * The recorder must therefore be built before the request is sent, on the thread that does the
 * polling.
 */
#pragma once
// What the engine tests share: one QCoreApplication per test program, a
// recorder of every engine signal in arrival order, and polling with a deadline.

#include "agent/agent_engine.h"
#include "agent/prompts.h"
#include "agent/tool_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brenvik::testing {

class QtCoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    // QCoreApplication keeps references to `argc_` and `argv_`, so both are members rather than
    // locals of `SetUp`. They are declared before `app_`, and so outlive it.
    int argc_ = 1;
    char name_[16] = "brenvik-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

// An inline variable has one definition per program, so the environment is registered once even
// when several test sources include this header. GoogleTest takes ownership of the object, so
// nothing here deletes it.
inline ::testing::Environment* const qt_core_environment =
    ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// Runs the event loop until `done` holds; false when the deadline passes first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is looked at only after `done()` has failed, so a condition that already
        // holds gives true even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Signals queued from other threads reach the recorder only while this runs. Without it a
        // condition on recorded events would never change.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Every signal of an engine as "kind:payload", in the order it arrived on
// the GUI thread.
class Recorder {
public:
    explicit Recorder(AgentEngine& engine) {
        // `context_` as receiver makes Qt run each lambda on the thread that built the recorder,
        // so `events_` needs no lock. It also ends the connections when the recorder is destroyed.
        QObject::connect(&engine, &AgentEngine::assistantChunk, &context_,
                         [this](const QString& t) { add("chunk", t); });
        QObject::connect(&engine, &AgentEngine::assistantMessage, &context_,
                         [this](const QString& t) { add("message", t); });
        QObject::connect(&engine, &AgentEngine::toolCallStarted, &context_, [this](const QVariantMap& m) {
            add("started", m.value("name").toString() + " " + m.value("status").toString());
        });
        QObject::connect(&engine, &AgentEngine::toolCallFinished, &context_, [this](const QVariantMap& m) {
            add("finished", m.value("name").toString() + " " + m.value("status").toString());
        });
        QObject::connect(&engine, &AgentEngine::approvalRequested, &context_,
                         [this](const QString& t, const ApprovalReply& reply) {
                             add("approval", t);
                             // Runs inside the signal's delivery, after the event is recorded.
                             // With no handler set the question is recorded but gets no answer
                             // from here.
                             if (on_approval) on_approval(t, reply);
                         });
        QObject::connect(&engine, &AgentEngine::planReady, &context_,
                         [this](const QVariantList& steps) { add("plan", QString::number(steps.size())); });
        QObject::connect(&engine, &AgentEngine::statusChanged, &context_,
                         [this](const QString& t) { add("status", t); });
        QObject::connect(&engine, &AgentEngine::errorOccurred, &context_,
                         [this](const QString& t) { add("error", t); });
        QObject::connect(&engine, &AgentEngine::budgetChanged, &context_, [this](int used, int window) {
            add("budget", QString::number(used) + "/" + QString::number(window));
        });
        QObject::connect(&engine, &AgentEngine::diffProposed, &context_,
                         [this](const QVariantList& d) { add("diff", QString::number(d.size())); });
        QObject::connect(&engine, &AgentEngine::busyChanged, &context_,
                         [this](bool busy) { add("busy", busy ? "true" : "false"); });
        QObject::connect(&engine, &AgentEngine::toolCallsAtChatOnly, &context_, [this] { add("tools-off", {}); });
        QObject::connect(&engine, &AgentEngine::toolProtocolChosen, &context_,
                         [this](const QString& protocol) { add("protocol", protocol); });
        QObject::connect(&engine, &AgentEngine::assistantThought, &context_,
                         [this](const QString& text, double) { add("thought", text); });
        QObject::connect(&engine, &AgentEngine::sessionTitled, &context_,
                         [this](const QString&, const QString& title) { add("titled", title); });
        QObject::connect(&engine, &AgentEngine::instructionsInUse, &context_,
                         [this](const QStringList& files, bool fallback) {
                             add("instructions", files.join(", ") + (fallback ? " (fallback)" : ""));
                         });
        QObject::connect(&engine, &AgentEngine::conversationSummarised, &context_,
                         [this](const QString& summary, int messages) {
                             add("summarised", QString::number(messages) + " " + summary);
                         });
    }

    const std::vector<std::string>& events() const { return events_; }
    // The events of one kind, payloads only.
    std::vector<std::string> of(const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& e : events_) {
            // The colon is part of the comparison, so a kind cannot match a longer one that starts
            // with the same letters. For "status", the event "status:Ready" gives "Ready".
            if (e.compare(0, kind.size() + 1, kind + ":") == 0) out.push_back(e.substr(kind.size() + 1));
        }
        return out;
    }
    // Compares the whole event, kind and payload, so a partial text does not match.
    bool has(const std::string& event) const {
        for (const std::string& e : events_) {
            if (e == event) return true;
        }
        return false;
    }
    // True once the turn has ended (busy went back to false).
    bool idle() const { return !events_.empty() && has("busy:false"); }
    void clear() { events_.clear(); }

    std::function<void(const QString&, const ApprovalReply&)> on_approval;

private:
    void add(const char* kind, const QString& payload) { events_.push_back(std::string(kind) + ":" + payload.toStdString()); }

    QObject context_;
    std::vector<std::string> events_;
};

// Sends a request and waits for the end of its turn.
inline ::testing::AssertionResult run_turn(AgentEngine& engine, Recorder& recorder, const QString& text) {
    // Without this the `busy:false` of the turn before would satisfy `idle()` at once, and the
    // wait would end before the new turn had.
    recorder.clear();
    engine.send_user_message(text);
    if (!wait_until([&] { return recorder.idle(); })) return ::testing::AssertionFailure() << "the turn did not end";
    return ::testing::AssertionSuccess();
}

// The system prompt of a turn, with the text protocol and its catalogue or without.
inline std::string turn_system_prompt(AgentEngine& engine, const Settings& settings, bool text_protocol) {
    // The catalogue comes from the engine's own tool manager, but the user's prompt comes from the
    // `settings` passed in. They must match what the engine was given for the result to equal what
    // it sends.
    return build_system_prompt(text_protocol ? std::optional<Json>(engine.tool_manager()->list_tools()) : std::nullopt,
                               settings.system_prompt(), text_protocol);
}

}  // namespace brenvik::testing
