/*
 * Carries one blocking chat request on the worker's own thread and turns the client's callbacks
 * into signals. The stored request options are joined at run time by a delta callback and a cancel
 * check that reads the atomic flag.
 */
#include "inference/chat_worker.h"

#include "core/redact.h"

#include <utility>

namespace brenvik {

ChatWorker::ChatWorker(BrenvikClient client, ChatMessages messages, RequestOptions options, QObject* parent)
    : QThread(parent), client_(std::move(client)), messages_(std::move(messages)), options_(std::move(options)) {}

void ChatWorker::run() {
    ChatOptions options;
    // Fills only the base part; both callbacks capture this worker and are set afterwards.
    static_cast<RequestOptions&>(options) = options_;
    options.on_chunk = [this](const std::string& delta) { emit chunk(QString::fromStdString(delta)); };
    options.cancel = [this] { return cancelled_.load(); };
    // Exactly one terminal signal; nothing may escape the thread.
    try {
        const std::string text = client_.chat(messages_, options);
        emit finished_text(QString::fromStdString(text));
    } catch (const BrenvikClientError& e) {
        emit failed(QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        // Unlike a client error, this text has not been redacted yet.
        emit failed(QString::fromStdString("Unexpected error: " + redact(e.what())));
    } catch (...) {
        emit failed(QStringLiteral("Unexpected error: unknown failure"));
    }
}

}  // namespace brenvik
