#pragma once
// The conversation with the agent: the transcript (user and assistant
// messages, errors, tool-call cards and the plan) above a multi-line input.
//
// A streaming reply is split at its last finished Markdown block: finished
// blocks are laid out once, and only the open tail is laid out again, at
// most FLUSH_INTERVAL_MS apart. A flush starts no block expected to end
// after FLUSH_BUDGET_MS and leaves the rest for a flush CATCH_UP_MS after
// its paint, so that the thread rests and input gets in between. The view
// follows the stream unless the user has scrolled up; "Jump to latest"
// brings it back. A stored session is laid out from its newest messages
// backwards, a page at a time, as the user scrolls towards the top. A long
// live chat gives up what lies far above the view at the end of a turn: its
// oldest entries go, and their stored messages wait to be laid out again
// like those of a session just opened, so that a chat costs what reopening
// it would.

#include "core/records.h"
#include "ui/panel_interfaces.h"

#include <QPointer>
#include <QStringList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace brenvik {

class AgentEngine;
class MentionInput;
enum class ClientErrorKind;
class Database;
class MarkdownView;

class ChatPanel : public QWidget, public panel::Chat, public panel::ChatTurns, public panel::ChatMentions {
    Q_OBJECT
    Q_INTERFACES(brenvik::panel::Chat brenvik::panel::ChatTurns brenvik::panel::ChatMentions)
public:
    static constexpr int FLUSH_INTERVAL_MS = 50;  // the open tail is laid out at most 20 times a second
    static constexpr int FLUSH_BUDGET_MS = 3;     // a flush starts no block expected to end after this
    static constexpr int CATCH_UP_MS = 10;        // rest after the paint of a flush that ran out of budget
    static constexpr int PAGE_SIZE = 60;          // stored messages laid out per page
    // The narrowest room the transcript leaves its entries; every entry
    // (a code block's header the widest) fits into it.
    static constexpr int MIN_ENTRY_WIDTH = 200;
    // Entries laid out before the oldest are given up; at least PAGE_SIZE stay.
    static constexpr int MAX_ENTRIES = 3 * PAGE_SIZE;

    ChatPanel(AgentEngine* engine, Database* db, QWidget* parent = nullptr);

    // Messages laid out in the transcript (user, assistant, error, tool and
    // plan entries), and stored messages still waiting to be laid out.
    int entry_count() const;
    int pending_count() const { return static_cast<int>(pending_.size()); }
    bool following() const { return follow_; }

    // No narrower than what leaves MIN_ENTRY_WIDTH to the entries beside
    // the transcript's scroll bar.
    QSize minimumSizeHint() const override;

    void connect_requests(QObject* context, Requests handlers) override;
    void connect_undo_requested(QObject* context, std::function<void(qint64 turn_id)> handler) override;

public slots:
    void load_session(const QString& session_id) override;
    void focus_input() override;
    void add_mention(const QString& mention) override;
    // Lays out the next page of older stored messages.
    void show_earlier();
    // Lists the files a turn changed under the assistant message stored
    // with `message_id` (<= 0, or a message the transcript does not know:
    // the latest assistant message), with a button that asks for the turn
    // to be undone. A message still waiting to be laid out gets the list
    // when it is.
    void show_turn_changes(qint64 turn_id, qint64 message_id, const QStringList& files) override;
    void mark_turn_undone(qint64 turn_id) override;
    // The turn was cut off (its program stopped before it ended); said in its
    // list of files when that is shown after this call.
    void mark_turn_interrupted(qint64 turn_id) override;

signals:
    void undoTurnRequested(qint64 turn_id);
    // The user asked for the settings, or for a connection test, from the
    // "no model server" notice.
    void settingsRequested();
    void testConnectionRequested();
    // The user asked for this autonomy level (its value text), from the
    // "tools are off" notice.
    void autonomyRequested(const QString& level);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct TurnChanges {
        qint64 message_id = 0;
        QStringList files;
        bool undone = false;
        bool interrupted = false;
        QPointer<QPushButton> button;  // null until laid out
    };

    struct Stream {
        QPointer<QFrame> frame;
        MarkdownView* view = nullptr;
        QString text;
        int settled_length = 0;
    };

    void send();
    void recall_last_request();
    void on_chunk(const QString& text);
    void on_message(const QString& text);
    void on_tool_call(const QVariantMap& call);
    void on_plan(const QVariantList& steps);
    void on_error(const QString& text, std::optional<ClientErrorKind> failure = std::nullopt);
    void on_tools_off();
    void on_tool_protocol(const QString& protocol);
    // The model's reasoning before a reply: a collapsed card above the reply.
    void on_thought(const QString& text, double seconds);
    QFrame* add_thought_card(const QString& text, double seconds, bool at_top);
    void on_instructions(const QStringList& files, bool fallback);
    // The project's indexed files, for "@" in the input.
    QStringList indexed_paths() const;
    void add_tools_off_notice();
    void on_busy(bool busy);
    void flush_stream();
    void close_stream();

    QFrame* add_entry(const QString& kind, const QString& title, bool at_top = false);
    QFrame* add_user_entry(const QString& text, bool at_top = false);
    QFrame* add_assistant_entry(const QString& markdown, bool at_top = false);
    QFrame* add_tool_card(const QVariantMap& call, bool at_top = false);
    // `no_answer`: no model server answered; the entry says so and offers the way out.
    QFrame* add_error_entry(const QString& text, bool at_top = false, bool no_answer = false);
    // "Earlier conversation summarised", opening onto the summary.
    QFrame* add_summary_entry(const QString& summary, bool at_top = false);
    void update_tool_card(QFrame* card, const QVariantMap& call);
    void add_stored(const Message& message, bool at_top);
    QFrame* assistant_entry(qint64 message_id) const;
    void add_turn_box(QFrame* message, qint64 turn_id, TurnChanges& turn);
    void on_status(const QString& text);
    void on_budget(int used, int window);
    void set_empty_state_visible(bool visible);
    void scroll_to_latest();
    void update_model_label();
    // Gives up the oldest entries, from the oldest request on, once there are
    // more than MAX_ENTRIES and they lie well above the view.
    void release_far_entries();
    QString session_id() const;

    AgentEngine* engine_;
    Database* db_;
    QScrollArea* scroll_;
    QWidget* transcript_;
    QVBoxLayout* entries_;
    QWidget* empty_state_;
    QPushButton* earlier_button_;
    QPushButton* jump_button_;
    QLabel* model_label_;
    QLabel* budget_label_;
    QLabel* status_label_;
    QPlainTextEdit* input_;
    MentionInput* mentions_ = nullptr;
    QPushButton* send_button_;
    QTimer* flush_timer_;

    Stream stream_;
    std::map<QString, QPointer<QFrame>> tool_cards_;  // by call id
    std::vector<Message> pending_;           // stored, oldest first, not yet laid out
    std::map<qint64, TurnChanges> turns_;    // by turn id
    QString last_request_;
    QString session_id_;  // as loaded; the engine's otherwise
    bool busy_ = false;  // as last signalled by the engine
    // The turn's reply held tool calls at Chat Only: the notice follows the
    // reply once the turn ends, once per turn.
    bool tools_off_pending_ = false;
    QString tool_protocol_;  // how the latest turn's tool calls travel ("native" / "text"), shown with the model
    bool follow_ = true;
    bool scrolling_ = false;  // the view is being moved by the panel itself
    bool laying_out_flush_ = false;  // a flush lays the transcript out
    bool follow_posted_ = false;     // a FOLLOW_EVENT waits
};

}  // namespace brenvik
