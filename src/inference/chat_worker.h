#pragma once
// Runs one chat request off the GUI thread and reports the streamed deltas,
// then exactly one of the full text or the failure, through queued signals.

#include "inference/brenvik_client.h"

#include <QString>
#include <QThread>

#include <atomic>

namespace brenvik {

class ChatWorker : public QThread {
    Q_OBJECT

public:
    ChatWorker(BrenvikClient client, ChatMessages messages, RequestOptions options = {},
               QObject* parent = nullptr);

    // Asks the running request to stop reading; safe from any thread. The
    // worker still ends with finished_text (the partial text).
    void cancel() { cancelled_.store(true); }

signals:
    void chunk(const QString& delta);
    void finished_text(const QString& text);
    void failed(const QString& message);

protected:
    void run() override;

private:
    BrenvikClient client_;
    ChatMessages messages_;
    RequestOptions options_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace brenvik
