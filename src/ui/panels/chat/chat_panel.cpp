/*
 * Shows a conversation as a column of framed entries and passes the user's requests to the agent
 * engine. Streamed text gathers in stream_ and reaches its Markdown view in timed flushes, while
 * tool calls, plans, errors and notices get entries of their own. Stored messages wait in pending_
 * and are laid out a page at a time from the newest back; when a turn ends, release_far_entries()
 * can hand old entries back to pending_. follow_ says whether the view sticks to the newest text,
 * and scrolling_ marks scroll bar moves made by the panel itself.
 */
#include "ui/panels/chat/chat_panel.h"

#include "agent/agent_engine.h"
#include "agent/conversation_summary.h"
#include "agent/project_instructions.h"
#include "agent/prompts.h"
#include "core/enums.h"
#include "core/text.h"
#include "db/database.h"
#include "inference/client_error.h"
#include "ui/elided_label.h"
#include "ui/panels/chat/eliding_tool_button.h"
#include "ui/panels/chat/fitted_label.h"
#include "ui/panels/chat/markdown_view.h"
#include "ui/panels/chat/mention_input.h"
#include "ui/panels/shared/panel_widgets.h"
#include "ui/path_text.h"
#include "ui/widget_helpers.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace brenvik {

namespace {

// Asks a panel whose flush ran out of budget to go on.
constexpr auto CATCH_UP_EVENT = static_cast<QEvent::Type>(QEvent::User + 1);
// Asks a following panel to move to the latest text, after the paint of
// what a flush changed.
constexpr auto FOLLOW_EVENT = static_cast<QEvent::Type>(QEvent::User + 2);

// The rows at the bottom of an entry that its rounded border is drawn in:
// the theme's corner radius (8 px), its border and a row of antialiasing.
constexpr int ENTRY_EDGE_PX = 10;

// Layouts from a code view up to the transcript's scroll area: the view
// itself, its code block, the page, the Markdown view, the message, the
// transcript and the scroll area's viewport; one more for good measure.
constexpr int LAYOUT_LEVELS = 8;

// Passed to both reads of a session's messages, in load_session() and release_far_entries(), so
// that the two work under the same limit.
constexpr int STORED_MESSAGE_LIMIT = 100000;
// Reasoning text in a thought card is cut at the same length.
constexpr int CARD_OUTPUT_LIMIT = 20000;  // characters of tool output shown in a card

// Shown as buttons in the empty state; a click sends the text at once.
const QStringList EXAMPLE_REQUESTS = {
    QStringLiteral("Explain how this project is organised"),
    QStringLiteral("Find and fix the failing tests"),
    QStringLiteral("Add a README with build instructions"),
};

QString from_std(const std::string& text) { return QString::fromStdString(text); }

// A view of assistant text. The calls and the plan a reply holds have
// entries of their own (tool cards, the plan), so their fenced blocks are
// left out.
MarkdownView* reply_view(QWidget* parent) {
    // Streamed and stored replies both get their view here, so a reloaded reply hides the same
    // blocks as it did live.
    auto* view = new MarkdownView(parent);
    view->hide_code_tagged({from_std(TOOL_CALL_FENCE), from_std(PLAN_FENCE)});
    return view;
}

// Whether an assistant entry shows nothing: a reply that only called tools.
bool shows_nothing(const QFrame* entry) {
    // A box of changed files keeps an entry that has no text of its own. Callers delete the frame
    // when this is true, so any such box has to be added before they ask.
    const auto views = entry->findChildren<MarkdownView*>();
    return entry->findChild<QFrame*>(QStringLiteral("ChatTurnChanges")) == nullptr &&
           std::all_of(views.begin(), views.end(), [](const MarkdownView* view) { return view->block_count() == 0; });
}

// The argument that tells one call of a tool from another.
QString main_argument(const QVariantMap& arguments) {
    // The order of the keys decides: with both "command" and "path" given, the path is taken. An
    // empty value is passed over and the next key is tried.
    for (const char* key : {"path", "command", "pattern", "query", "url", "file", "target"}) {
        const QVariant value = arguments.value(QLatin1String(key));
        if (value.isValid() && !value.toString().isEmpty()) return value.toString();
    }
    // No usual key had a value, so the first non-empty string in key order stands in: {"count": 3,
    // "name": "x"} gives "x", because a number is not considered here.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (it.value().typeId() == QMetaType::QString && !it.value().toString().isEmpty()) return it.value().toString();
    }
    return {};
}

// Whether a stored error says that no model server answered.
bool stored_no_answer(const Message& message) {
    // A missing entry, a value that is not a string and a kind that client_error_kind() does not
    // recognise all count as no, and the error then gets its plain form.
    const auto it = message.metadata.find("failure");
    if (it == message.metadata.end() || !it->is_string()) return false;
    const std::optional<ClientErrorKind> failure = client_error_kind(it->get_ref<const std::string&>());
    return failure && no_server_answered(*failure);
}

// A step is either plain text or a map. In a map the first of these keys that is present wins,
// even with an empty value; {"title": "Build", "step": 2} gives "Build". A map with none of them
// gives an empty string.
QString step_text(const QVariant& step) {
    if (step.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = step.toMap();
        for (const char* key : {"description", "title", "text", "step"}) {
            if (map.contains(QLatin1String(key))) return map.value(QLatin1String(key)).toString();
        }
    }
    return step.toString();
}

// An entry whose body opens and closes with the toggle above it (closed at first).
void fold(QFrame* entry, QToolButton* toggle, QWidget* body) {
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setFocusPolicy(Qt::StrongFocus);
    body->hide();
    // The entry must already have a layout, which add_entry() gives it. The toggle goes in first,
    // so the body opens below it.
    entry->layout()->addWidget(toggle);
    entry->layout()->addWidget(body);
    // The body is the connection's context, so the slot ends with it; the toggle is the sender and
    // therefore exists whenever the slot runs.
    QObject::connect(toggle, &QToolButton::toggled, body, [toggle, body](bool open) {
        body->setVisible(open);
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
}

// System messages are the agent's own, except a summary, which the chat shows.
bool hidden_in_chat(const Message& m) { return m.role == MessageRole::SYSTEM && !ConversationSummary::is_summary(m); }

}  // namespace

// Builds the column from top to bottom (transcript, jump button, info line, mention chips, input
// row), then connects the scroll bar, the flush timer and the engine. Without an engine nothing is
// connected to it and send() returns early; without a database there is no stored history and no
// paths to offer.
ChatPanel::ChatPanel(AgentEngine* engine, Database* db, QWidget* parent)
    : QWidget(parent), engine_(engine), db_(db), flush_timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("ChatPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    scroll_ = named(new QScrollArea(this), QStringLiteral("Conversation"));
    scroll_->setObjectName(QStringLiteral("ChatTranscript"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transcript_ = new QWidget(scroll_);
    transcript_->setObjectName(QStringLiteral("ChatEntries"));
    // Opaque, so that a scroll moves what is painted instead of painting the
    // whole view again; its background is painted in eventFilter(). Entries
    // grow at their bottom and keep what they painted above it (see
    // add_entry()).
    transcript_->setAttribute(Qt::WA_OpaquePaintEvent);
    // Qt then repaints just the newly exposed part when the widget grows, and not what was already
    // there.
    transcript_->setAttribute(Qt::WA_StaticContents);
    transcript_->installEventFilter(this);
    entries_ = new QVBoxLayout(transcript_);
    entries_->setContentsMargins(4, 4, 4, 4);
    entries_->setSpacing(10);

    earlier_button_ = named(new QPushButton(QStringLiteral("Show earlier messages"), transcript_),
                            QStringLiteral("Show earlier messages"));
    earlier_button_->hide();
    // Item 0 of entries_; the empty state is item 1 and a stretch is the last item. entry_count(),
    // add_entry(), load_session() and release_far_entries() count on these three staying where
    // they are.
    entries_->addWidget(earlier_button_);
    connect(earlier_button_, &QPushButton::clicked, this, &ChatPanel::show_earlier);

    empty_state_ = new QWidget(transcript_);
    empty_state_->setObjectName(QStringLiteral("ChatEmptyState"));
    auto* empty_column = new QVBoxLayout(empty_state_);
    auto* hello = new QLabel(QStringLiteral("Ask the agent about this project. For example:"), empty_state_);
    hello->setWordWrap(true);
    empty_column->addWidget(hello);
    for (const QString& example : EXAMPLE_REQUESTS) {
        auto* button = named(new QPushButton(example, empty_state_), QStringLiteral("Example request: ") + example);
        button->setObjectName(QStringLiteral("ChatExample"));
        empty_column->addWidget(button);
        // Goes through the input box, so send() applies its usual checks and the text simply stays
        // in the box while a turn runs. input_ is created further down, but the slot reads it only
        // on a click.
        connect(button, &QPushButton::clicked, this, [this, example] {
            input_->setPlainText(example);
            send();
        });
    }
    empty_column->addStretch();
    entries_->addWidget(empty_state_);
    entries_->addStretch();
    scroll_->setWidget(transcript_);
    column->addWidget(scroll_, 1);

    jump_button_ = named(new QPushButton(QStringLiteral("Jump to latest"), this), QStringLiteral("Jump to latest"));
    jump_button_->setObjectName(QStringLiteral("ChatJumpToLatest"));
    jump_button_->hide();
    column->addWidget(jump_button_, 0, Qt::AlignRight);
    // scroll_to_latest() also turns following back on, so new text keeps the view at the bottom
    // after the jump.
    connect(jump_button_, &QPushButton::clicked, this, &ChatPanel::scroll_to_latest);

    // One line whose texts change all through a turn: none of them may
    // widen the column or change its height.
    auto* info = new QHBoxLayout;
    // The model's name and the engine's status texts come from outside.
    model_label_ = new ElidedLabel(QString(), this);
    model_label_->setObjectName(QStringLiteral("ChatModel"));
    budget_label_ = new ElidedLabel(QString(), this);
    budget_label_->setObjectName(QStringLiteral("ChatBudget"));
    budget_label_->setToolTip(QStringLiteral("Estimated size of the last request against the model's context window"));
    status_label_ = new ElidedLabel(QString(), this);
    status_label_->setObjectName(QStringLiteral("ChatStatus"));
    status_label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);  // takes what the others leave
    status_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    info->addWidget(model_label_);
    info->addSpacing(12);
    info->addWidget(budget_label_);
    info->addWidget(status_label_, 1);
    column->addLayout(info);

    auto* input_row = new QHBoxLayout;
    input_ = named(new QPlainTextEdit(this), QStringLiteral("Message input"));
    input_->setObjectName(QStringLiteral("ChatInput"));
    input_->setPlaceholderText(QStringLiteral("Ask the agent (Enter sends, Shift+Enter adds a line)"));
    input_->setTabChangesFocus(true);
    // Room for four lines plus 16 px: with a line spacing of 17 px the box is 84 px high. A longer
    // message scrolls inside it.
    input_->setFixedHeight(input_->fontMetrics().lineSpacing() * 4 + 16);
    input_->installEventFilter(this);
    send_button_ = named(new QPushButton(QStringLiteral("Send"), this), QStringLiteral("Send"));
    send_button_->setObjectName(QStringLiteral("ChatSend"));
    // As wide as the wider of its two texts, so that Send and Stop do not
    // move the input's edge.
    send_button_->setText(QStringLiteral("Stop"));
    const int stop_width = send_button_->sizeHint().width();
    send_button_->setText(QStringLiteral("Send"));
    send_button_->setMinimumWidth(std::max(stop_width, send_button_->sizeHint().width()));
    input_row->addWidget(input_, 1);
    input_row->addWidget(send_button_, 0, Qt::AlignBottom);
    auto* chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("ChatMentions"));
    // Added before the input row, so the chips sit above the input.
    column->addWidget(chips);
    column->addLayout(input_row);
    // The paths are given as a callback and not as a list, so each call reads the file index as it
    // stands at that moment.
    mentions_ = new MentionInput(input_, chips, [this] { return indexed_paths(); }, this);
    // One button does both jobs. busy_ follows the engine's signal and is_busy() asks the engine
    // itself; either one being true makes the click a stop.
    connect(send_button_, &QPushButton::clicked, this, [this] {
        if (engine_ != nullptr && (busy_ || engine_->is_busy())) {
            engine_->stop();
        } else {
            send();
        }
    });

    QScrollBar* bar = scroll_->verticalScrollBar();
    // The range changes when the transcript grows or shrinks. A reader who has scrolled up is left
    // alone; a following view is taken to the new bottom.
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        if (!follow_) return;
        if (laying_out_flush_) {
            // After the paint of what changed: what is painted by then can be
            // moved, not painted again.
            if (!follow_posted_) QCoreApplication::postEvent(this, new QEvent(FOLLOW_EVENT), Qt::LowEventPriority);
            follow_posted_ = true;
            return;
        }
        // Outside a flush there is no paint to wait for, so the view moves at once.
        scroll_to_latest();
    });
    // Moves made by the panel set scrolling_ and are ignored here. Otherwise they would be taken
    // for the user's own and could switch following off or load another page.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (scrolling_) return;
        // Within 4 px of the end counts as the end: with a maximum of 1000 the view follows at 996
        // but not at 995.
        follow_ = value >= bar->maximum() - 4;
        jump_button_->setVisible(!follow_);
        // Reaching the top brings in the next page. The check on the maximum excludes a transcript
        // that fits the view, where the only position is the top and the bottom at once.
        if (value == bar->minimum() && !pending_.empty() && bar->maximum() > 0) show_earlier();
    });

    // on_chunk() starts the timer when it is idle, so the chunks that arrive within one interval
    // share one flush.
    flush_timer_->setSingleShot(true);
    flush_timer_->setInterval(FLUSH_INTERVAL_MS);
    connect(flush_timer_, &QTimer::timeout, this, &ChatPanel::flush_stream);

    if (engine_ != nullptr) {
        connect(engine_, &AgentEngine::assistantChunk, this, &ChatPanel::on_chunk);
        connect(engine_, &AgentEngine::assistantMessage, this, &ChatPanel::on_message);
        // Start and finish go to the same slot, which finds the call's card by its id and fills it
        // in again.
        connect(engine_, &AgentEngine::toolCallStarted, this, &ChatPanel::on_tool_call);
        connect(engine_, &AgentEngine::toolCallFinished, this, &ChatPanel::on_tool_call);
        connect(engine_, &AgentEngine::planReady, this, &ChatPanel::on_plan);
        connect(engine_, &AgentEngine::errorOccurred, this, &ChatPanel::on_error);
        connect(engine_, &AgentEngine::statusChanged, this, &ChatPanel::on_status);
        connect(engine_, &AgentEngine::budgetChanged, this, &ChatPanel::on_budget);
        connect(engine_, &AgentEngine::busyChanged, this, &ChatPanel::on_busy);
        connect(engine_, &AgentEngine::settingsChanged, this, [this] {
            tool_protocol_.clear();  // the next turn decides again
            update_model_label();
        });
        connect(engine_, &AgentEngine::toolCallsAtChatOnly, this, &ChatPanel::on_tools_off);
        connect(engine_, &AgentEngine::toolProtocolChosen, this, &ChatPanel::on_tool_protocol);
        connect(engine_, &AgentEngine::assistantThought, this, &ChatPanel::on_thought);
        connect(engine_, &AgentEngine::instructionsInUse, this, &ChatPanel::on_instructions);
        connect(engine_, &AgentEngine::conversationSummarised, this,
                [this](const QString& summary, int) { add_summary_entry(summary); });
    }
    update_model_label();
    // Giving the panel the focus puts the cursor in the message box.
    setFocusProxy(input_);
}

// The transcript has no horizontal scroll bar, so a column narrower than an entry would cut it
// off. The width is therefore at least MIN_ENTRY_WIDTH plus everything beside an entry: the
// margins of 4 + 4 and 8 + 8 px, the scroll area's frame and its vertical bar. With a bar of 14 px
// and no frame that adds 38 px.
QSize ChatPanel::minimumSizeHint() const {
    const QMargins outer = layout()->contentsMargins();
    const QMargins inner = entries_->contentsMargins();
    const int column = MIN_ENTRY_WIDTH + inner.left() + inner.right() +
                       scroll_->verticalScrollBar()->sizeHint().width() + 2 * scroll_->frameWidth() + outer.left() +
                       outer.right();
    const QSize laid_out = QWidget::minimumSizeHint();
    // The layout's own minimum still wins when the other rows need more width.
    return {std::max(laid_out.width(), column), laid_out.height()};
}

// Connects the handlers that are given and skips the empty ones. Each handler is moved into its
// connection, and the connections end when `context` is destroyed.
void ChatPanel::connect_requests(QObject* context, Requests handlers) {
    if (handlers.settings) connect(this, &ChatPanel::settingsRequested, context, std::move(handlers.settings));
    if (handlers.test_connection) {
        connect(this, &ChatPanel::testConnectionRequested, context, std::move(handlers.test_connection));
    }
    if (handlers.autonomy) connect(this, &ChatPanel::autonomyRequested, context, std::move(handlers.autonomy));
}

// The handler receives the id of the turn whose undo button was clicked. It has to call
// mark_turn_undone() for the button to change.
void ChatPanel::connect_undo_requested(QObject* context, std::function<void(qint64 turn_id)> handler) {
    connect(this, &ChatPanel::undoTurnRequested, context, std::move(handler));
}

int ChatPanel::entry_count() const {
    // The earlier-messages button, the empty state and the closing stretch
    // are not entries.
    return entries_->count() - 3;
}

// Empty without a database, an engine or a current project. It reads the index anew on each call
// and keeps no copy.
QStringList ChatPanel::indexed_paths() const {
    QStringList paths;
    if (db_ == nullptr || engine_ == nullptr) return paths;
    const std::optional<std::string> project = engine_->project_id();
    if (!project) return paths;
    try {
        for (const FileIndexEntry& entry : db_->list_file_index(*project)) paths << path_text(entry.path);
    } catch (const std::exception&) {
        // Without the index there is nothing to offer.
    }
    return paths;
}

// Appends at the end of the text, wherever the cursor was, and leaves the cursor after the
// mention.
void ChatPanel::add_mention(const QString& mention) {
    QTextCursor cursor = input_->textCursor();
    cursor.movePosition(QTextCursor::End);
    const QString text = input_->toPlainText();
    // Adds a space only where one is missing: "see" becomes "see @src/a.cpp ", and neither "see "
    // nor an empty box gets an extra one.
    const bool spaced = text.isEmpty() || text.back().isSpace();
    cursor.insertText((spaced ? QString() : QStringLiteral(" ")) + QStringLiteral("@") + mention + QStringLiteral(" "));
    input_->setTextCursor(cursor);
    focus_input();
}

void ChatPanel::focus_input() { input_->setFocus(Qt::OtherFocusReason); }

// Handles the two events the panel posts to itself, FOLLOW_EVENT from the scroll bar's range slot
// and CATCH_UP_EVENT from flush_stream(). Everything else goes to QWidget.
bool ChatPanel::event(QEvent* event) {
    if (event->type() == FOLLOW_EVENT) {
        // Cleared before scrolling, so that the next flush can post a new request.
        follow_posted_ = false;
        // The user may have scrolled up between the posting and now, so follow_ is asked again.
        if (follow_) scroll_to_latest();
        return true;
    }
    if (event->type() != CATCH_UP_EVENT) return QWidget::event(event);
    // The stream may have been closed since the event was posted. If it is still open and its view
    // has text left to show, the next flush comes after the shorter or longer wait given here, not
    // after the usual interval.
    if (!stream_.frame.isNull() && stream_.view->behind()) flush_timer_->start(CATCH_UP_MS);
    return true;
}

// Filters three kinds of widget: the transcript for its background, the transcript and the entries
// for resizing, and the input box for its keys.
bool ChatPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transcript_ && event->type() == QEvent::Paint) {
        QPainter painter(transcript_);
        // An opaque widget is not erased by Qt before it paints, so the whole exposed area has to
        // be filled here or old pixels would remain.
        painter.fillRect(static_cast<QPaintEvent*>(event)->rect(), transcript_->palette().window());
        QStyleOption option;
        option.initFrom(transcript_);
        // Lets the style draw the widget's background over the plain fill, as a style sheet may
        // ask for.
        transcript_->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, transcript_);
        // Not consumed, so the widget's own paint handling still runs.
        return false;
    }
    if (event->type() == QEvent::Resize && watched != input_) {
        // Keeping what is painted holds for the contents, not for the border
        // drawn along an entry's edges: its old bottom edge is painted again,
        // and everything when the width changes.
        auto* widget = static_cast<QWidget*>(watched);
        // Only the transcript and the entries have this filter besides the input box, which is
        // excluded above, so the watched object is a widget.
        const QSize old = static_cast<const QResizeEvent*>(event)->oldSize();
        if (old.width() != widget->width()) {
            widget->update();
        } else if (widget != transcript_ && old.height() != widget->height()) {
            // The strip lies at the bottom of the smaller of the two heights. An entry growing
            // from 100 to 140 px repaints rows 90 to 99, where its old border was, and one
            // shrinking from 140 to 100 px repaints the same rows for the new border. An entry
            // lower than the strip starts at 0.
            widget->update(0, std::max(0, std::min(old.height(), widget->height()) - ENTRY_EDGE_PX), widget->width(),
                           ENTRY_EDGE_PX);
        }
        return false;
    }
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The mentions see a key first, and one they take goes no further, so it neither sends the
        // message nor stops the turn.
        if (mentions_ != nullptr && mentions_->key(key)) return true;
        // Key_Enter is the one on the number pad. With Shift held the key falls through to the
        // editor, which inserts a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            return true;
        }
        // Taken only while a turn runs; otherwise Escape is passed on as usual.
        if (key->key() == Qt::Key_Escape && engine_ != nullptr && (busy_ || engine_->is_busy())) {
            engine_->stop();  // as the Stop button does
            return true;
        }
        // Only in an empty box, so that Up still moves the cursor inside a text that is being
        // written.
        if (key->key() == Qt::Key_Up && key->modifiers() == Qt::NoModifier && input_->document()->isEmpty()) {
            recall_last_request();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Adds the request to the transcript first and then gives it to the engine, so whatever the engine
// emits during the call lands below it.
void ChatPanel::send() {
    const QString text = input_->toPlainText();
    // While a turn runs the text stays in the box for the next one.
    if (text.trimmed().isEmpty() || engine_ == nullptr || busy_ || engine_->is_busy()) return;
    // Text still held back from an earlier reply is finished above the new request.
    close_stream();
    QFrame* entry = add_user_entry(text);
    // What the engine stores of it, to find the stored message again.
    entry->setProperty("requestText", text.trimmed());
    // Kept before the engine is called, because the box is emptied next: if sending fails, Up
    // still brings the text back.
    last_request_ = text;
    input_->clear();
    update_model_label();
    // Sending turns following on again, even if the user had scrolled up.
    scroll_to_latest();
    try {
        engine_->send_user_message(text);
    } catch (const std::exception& e) {
        // A failed send becomes an error entry below the request, and the exception does not leave
        // the slot.
        on_error(QString::fromUtf8(e.what()));
    }
}

void ChatPanel::recall_last_request() {
    if (last_request_.isEmpty()) return;
    input_->setPlainText(last_request_);
    input_->moveCursor(QTextCursor::End);
}

// The first chunk opens an assistant entry and later ones only add to stream_.text. The view gets
// nothing here; flush_stream() hands it the text when the timer fires.
void ChatPanel::on_chunk(const QString& text) {
    if (stream_.frame.isNull()) {
        QFrame* frame = add_entry(QStringLiteral("ChatAssistantMessage"), QStringLiteral("Assistant"));
        // Starts from a blank record: if the previous entry was deleted elsewhere, its text and
        // settled length must not run into the new reply.
        stream_ = Stream{};
        stream_.frame = frame;
        stream_.view = reply_view(frame);
        frame->layout()->addWidget(stream_.view);
    }
    stream_.text += text;
    // A running timer is left alone, so a steady flow of chunks cannot keep putting the flush off.
    // The interval is passed each time because start(CATCH_UP_MS) in event() changes the one the
    // timer holds.
    if (!flush_timer_->isActive()) flush_timer_->start(FLUSH_INTERVAL_MS);
}

// Gives the view what has arrived since the last flush, in two parts: text that has become
// settled, which is handed over once, and the tail after it, which is handed over again on each
// flush.
void ChatPanel::flush_stream() {
    if (stream_.frame.isNull()) return;
    // The search continues from the earlier settled length. With 120 characters received, 80
    // settled before and 100 now, the view gets characters 80 to 99 as settled and the last 20 as
    // the tail.
    const int settled = MarkdownView::settled_length(stream_.text, stream_.settled_length);
    const bool shown =
        stream_.view->show_stream(stream_.text.mid(stream_.settled_length, settled - stream_.settled_length),
                                  stream_.text.mid(settled), FLUSH_BUDGET_MS);
    // Moves on even when the time budget ran out: the view has been given that text and is not
    // given it a second time.
    stream_.settled_length = settled;
    // Lay the transcript out now, so that the flush is painted once: left to
    // the event loop, the layout and the labels fitting their widths would
    // each ask for a paint of their own. A following view moves after that
    // paint (see FOLLOW_EVENT).
    // A layout asks for its parent's layout again, one level a time, and a
    // level left for the event loop comes after the paint and asks for a
    // second one: a code view sits LAYOUT_LEVELS deep under the scroll area.
    laying_out_flush_ = true;
    // Each round delivers the layout requests waiting at that point, and those it triggers one
    // level up are delivered by the next. The null receiver means requests of all widgets are
    // sent, not just this panel's. Range changes during the loop see laying_out_flush_ and post
    // FOLLOW_EVENT instead of scrolling.
    for (int level = 0; level < LAYOUT_LEVELS; ++level) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    laying_out_flush_ = false;
    // The rest waits CATCH_UP_MS counted from the end of the paint this
    // flush asked for: the paint is posted at low priority, and so is this,
    // after it.
    if (!shown) QCoreApplication::postEvent(this, new QEvent(CATCH_UP_EVENT), Qt::LowEventPriority);
}

// Ends the reply being streamed, if there is one, so that the next chunk starts a new entry. The
// timer is stopped first, as there is nothing left to flush afterwards.
void ChatPanel::close_stream() {
    flush_timer_->stop();
    if (!stream_.frame.isNull()) {
        // Whatever is left is final now.
        stream_.view->append_markdown(stream_.text.mid(stream_.settled_length));
        // A reply that held nothing but hidden blocks leaves no empty frame behind.
        if (shows_nothing(stream_.frame)) delete stream_.frame;
    }
    // Also forgets the text and the settled length, which belong to the finished entry.
    stream_ = Stream{};
}

// Takes the final text of a reply. When nothing is streaming it becomes an entry of its own;
// otherwise the streamed entry is completed with it.
void ChatPanel::on_message(const QString& text) {
    if (stream_.frame.isNull()) {
        QFrame* frame = add_assistant_entry(text);
        if (shows_nothing(frame)) delete frame;
        return;
    }
    // Only the settled part is compared, as the tail was provisional anyway. If "One.\n\n" had
    // settled and the final text is "One.\n\nTwo words.", the start agrees and close_stream() adds
    // just "Two words.".
    if (!text.startsWith(stream_.text.left(stream_.settled_length))) {
        // The final text disagrees with what streamed: it wins.
        stream_.view->clear();
        // From zero, close_stream() appends the whole final text to the cleared view.
        stream_.settled_length = 0;
    }
    stream_.text = text;
    // Reads stream_.text from the settled length on, so both must be up to date by now.
    close_stream();
}

void ChatPanel::on_tool_call(const QVariantMap& call) {
    close_stream();  // text after the call belongs to a new message
    const QString id = call.value(QStringLiteral("id")).toString();
    auto it = tool_cards_.find(id);
    // A card whose entry was deleted, for example by release_far_entries(), leaves a null pointer
    // under its id; the call then gets a new card.
    if (it != tool_cards_.end() && it->second != nullptr) {
        update_tool_card(it->second, call);
        return;
    }
    tool_cards_[id] = add_tool_card(call);
}

// Shows the steps as a numbered Markdown list: the steps "Read" and "Fix" become "1. Read" and "2.
// Fix" on lines of their own. The button below it appears only with an engine, at least one step
// and a level that does not yet allow changes.
void ChatPanel::on_plan(const QVariantList& steps) {
    QFrame* frame = add_entry(QStringLiteral("ChatPlan"), QStringLiteral("Plan"));
    QString markdown;
    for (int i = 0; i < steps.size(); ++i) markdown += QString::number(i + 1) + ". " + step_text(steps[i]) + '\n';
    auto* view = new MarkdownView(frame);
    view->set_markdown(markdown);
    frame->layout()->addWidget(view);
    // A plan made at Ask is carried out by leaving Ask for a level that changes files.
    if (engine_ == nullptr || steps.isEmpty() || allows_changes(engine_->settings()->autonomy_level)) return;
    auto* carry = named(new QPushButton(QStringLiteral("Carry out this plan"), frame),
                        QStringLiteral("Carry out this plan"));
    carry->setObjectName(QStringLiteral("ChatCarryOutPlan"));
    frame->layout()->addWidget(carry);
    // Without an alignment the button would stretch over the width of the entry.
    static_cast<QVBoxLayout*>(frame->layout())->setAlignment(carry, Qt::AlignLeft);
    // The Markdown is captured by value, because the click comes long after this call has
    // returned.
    connect(carry, &QPushButton::clicked, this, [this, carry, markdown] {
        // During a turn the click does nothing and the button stays usable for later.
        if (busy_ || engine_->is_busy()) return;
        const AutonomyLevel level = AutonomyLevel::APPLY_WITH_APPROVAL;
        // Asked for before send(), so that a directly connected handler has set the level by the
        // time the engine gets the request.
        emit autonomyRequested(from_std(value(level)));
        // Disabled so that the same plan is not sent twice.
        carry->setEnabled(false);
        carry->setText(from_std("Carried out at " + label(level)));
        carry->setAccessibleName(carry->text());
        input_->setPlainText(QStringLiteral("Carry out this plan:\n") + markdown);
        send();
    });
}

// A failure without a kind, such as one caught in send(), gets the plain form. What had streamed
// before the error stays above it as a finished entry.
void ChatPanel::on_error(const QString& text, std::optional<ClientErrorKind> failure) {
    close_stream();
    add_error_entry(text, false, failure && no_server_answered(*failure));
}

// Has two forms: the error text alone, or, when no server answered, a hint with the text as detail
// and buttons for the settings and a connection test.
QFrame* ChatPanel::add_error_entry(const QString& text, bool at_top, bool no_answer) {
    QFrame* frame = add_entry(QStringLiteral("ChatError"), QStringLiteral("Error"), at_top);
    if (!no_answer) {
        auto* label = new FittedLabel(visible(text), Qt::PlainText, frame);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Shortened to 200 characters so that a screen reader is not given a whole long error as a
        // name; the label still shows all of it.
        label->setAccessibleName(text.left(200));
        frame->layout()->addWidget(label);
        return frame;
    }
    auto* notice = new FittedLabel(
        QStringLiteral("No model server answered. Check the endpoint in Settings or test the connection."),
        Qt::PlainText, frame);
    auto* detail = new FittedLabel(visible(text), Qt::PlainText, frame);
    detail->setObjectName(QStringLiteral("ChatErrorDetail"));
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* buttons = new QHBoxLayout;
    auto* settings = named(new QPushButton(QStringLiteral("Settings"), frame), QStringLiteral("Open settings"));
    auto* test = named(new QPushButton(QStringLiteral("Test connection"), frame), QStringLiteral("Test connection"));
    buttons->addWidget(settings);
    buttons->addWidget(test);
    buttons->addStretch();
    frame->layout()->addWidget(notice);
    frame->layout()->addWidget(detail);
    // The cast holds because add_entry() gives each entry a QVBoxLayout; a plain QLayout has no
    // addLayout().
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(buttons);
    // The panel only emits the request; connect_requests() attaches what carries it out.
    connect(settings, &QPushButton::clicked, this, &ChatPanel::settingsRequested);
    connect(test, &QPushButton::clicked, this, &ChatPanel::testConnectionRequested);
    return frame;
}

// During a turn this only sets a flag, and on_busy(false) adds the notice once the reply is
// closed. Outside a turn the notice appears at once.
void ChatPanel::on_tools_off() {
    // Shown under the reply, which is still coming in.
    tools_off_pending_ = true;
    if (!busy_) add_tools_off_notice();
}

void ChatPanel::add_tools_off_notice() {
    // Cleared as the notice is added, so repeated signals within one turn lead to a single notice.
    if (!tools_off_pending_) return;
    tools_off_pending_ = false;
    QFrame* frame = add_entry(QStringLiteral("ChatNotice"), QStringLiteral("Note"));
    const QString text =
        QStringLiteral("Tools are off at Chat Only: switch to Suggest Changes to let the agent read files");
    auto* notice = new FittedLabel(text, Qt::PlainText, frame);
    notice->setAccessibleName(text);
    auto* button = named(new QPushButton(QStringLiteral("Switch to Suggest Changes"), frame),
                         QStringLiteral("Switch to Suggest Changes"));
    button->setObjectName(QStringLiteral("ChatSwitchAutonomy"));
    frame->layout()->addWidget(notice);
    frame->layout()->addWidget(button);
    static_cast<QVBoxLayout*>(frame->layout())->setAlignment(button, Qt::AlignLeft);
    connect(button, &QPushButton::clicked, this, [this, button] {
        // The focus leaves the button before it is disabled and goes straight to the message box.
        input_->setFocus(Qt::OtherFocusReason);  // to ask again
        button->setEnabled(false);
        button->setText(QStringLiteral("Switched to Suggest Changes"));
        button->setAccessibleName(button->text());
        emit autonomyRequested(from_std(value(AutonomyLevel::SUGGEST)));
    });
}

// Adds a note naming the instruction files reported by the engine; an empty list adds no entry.
void ChatPanel::on_instructions(const QStringList& files, bool fallback) {
    if (files.isEmpty()) return;
    std::vector<std::string> names;
    for (const QString& file : files) names.push_back(file.toStdString());
    const QString text = from_std(instructions_in_use_text(names, fallback));
    QFrame* frame = add_entry(QStringLiteral("ChatNotice"), QStringLiteral("Note"));
    auto* notice = new FittedLabel(visible(text), Qt::PlainText, frame);
    notice->setObjectName(QStringLiteral("ChatInstructionsInUse"));
    notice->setAccessibleName(visible(text));
    frame->layout()->addWidget(notice);
}

// The text stays until the next status or until on_busy(false) clears it.
void ChatPanel::on_status(const QString& text) { status_label_->setText(visible_line(text)); }

void ChatPanel::on_budget(int used, int window) {
    // The prompt estimate of a request stays up after the turn, beside the model.
    budget_label_->setText(
        from_std("\xE2\x89\x88 " + token_count_text(used) + " / " + token_count_text(window) + " tokens"));
}

// Switches the panel between idle and running. The send button follows, and the end of a turn
// brings the clean-up that had to wait for it.
void ChatPanel::on_busy(bool busy) {
    busy_ = busy;
    // A notice left over from before does not carry into the new turn.
    if (busy) tools_off_pending_ = false;
    send_button_->setText(busy ? QStringLiteral("Stop") : QStringLiteral("Send"));
    send_button_->setAccessibleName(busy ? QStringLiteral("Stop") : QStringLiteral("Send"));
    if (!busy) {
        // The order matters: the stream is closed first, so the notice lands below the finished
        // reply, and old entries are released last, when all that the turn added is in place to be
        // counted.
        close_stream();
        status_label_->clear();
        add_tools_off_notice();
        release_far_entries();
    }
}

// Adds an empty frame and returns it for the caller to fill through its layout. With five items in
// entries_ a new last entry goes in at index 4, just before the stretch; one at the top goes in at
// index 2. The transcript owns the frame, and deleting it also takes it out of the layout.
QFrame* ChatPanel::add_entry(const QString& kind, const QString& title, bool at_top) {
    set_empty_state_visible(false);
    auto* frame = new QFrame(transcript_);
    frame->setObjectName(kind);
    frame->setAttribute(Qt::WA_StaticContents);
    frame->installEventFilter(this);  // its border when it grows
    auto* column = new QVBoxLayout(frame);
    // Grown first, before its layout places what it holds (see MarkdownView).
    column->setSizeConstraint(QLayout::SetMinimumSize);
    column->setContentsMargins(10, 6, 10, 8);
    column->setSpacing(4);
    // Folding entries pass an empty title, since their toggle serves as the header.
    if (!title.isEmpty()) {
        auto* header = new QLabel(title, frame);
        header->setObjectName(QStringLiteral("ChatEntryTitle"));
        column->addWidget(header);
    }
    // Entries sit after the earlier-messages button and the empty state and
    // before the closing stretch.
    entries_->insertWidget(at_top ? 2 : entries_->count() - 1, frame);
    return frame;
}

// Returns the frame so that callers can tag it: send() sets "requestText" and add_stored() sets
// "messageRow", and release_far_entries() uses these to find the stored message.
QFrame* ChatPanel::add_user_entry(const QString& text, bool at_top) {
    QFrame* frame = add_entry(QStringLiteral("ChatUserMessage"), QStringLiteral("You"), at_top);
    auto* label = new FittedLabel(text, Qt::PlainText, frame);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAccessibleName(text.left(200));
    frame->layout()->addWidget(label);
    return frame;
}

// Makes a complete reply in one go. It may turn out to show nothing, so the callers check with
// shows_nothing() and delete it in that case.
QFrame* ChatPanel::add_assistant_entry(const QString& markdown, bool at_top) {
    QFrame* frame = add_entry(QStringLiteral("ChatAssistantMessage"), QStringLiteral("Assistant"), at_top);
    auto* view = reply_view(frame);
    view->set_markdown(markdown);
    frame->layout()->addWidget(view);
    return frame;
}

namespace {

// A header that opens and closes the read-only text below it (closed at first).
QPlainTextEdit* collapsible(QFrame* card, QToolButton* toggle, const QString& header_name, const QString& body_name) {
    // update_tool_card() finds the header and the body again by these object names.
    toggle->setObjectName(header_name);
    auto* body = new QPlainTextEdit(card);
    body->setObjectName(body_name);
    // Plain text and read-only: output is shown literally, not read as Markdown, and can still be
    // selected and copied.
    body->setReadOnly(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    fold(card, toggle, body);
    return body;
}

}  // namespace

// Starts folded, so a long summary takes one line until the user opens it.
QFrame* ChatPanel::add_summary_entry(const QString& summary, bool at_top) {
    QFrame* frame = add_entry(QStringLiteral("ChatSummary"), QString(), at_top);
    const QString title = QStringLiteral("Earlier conversation summarised");
    auto* toggle = named(new QToolButton(frame), title);
    toggle->setObjectName(QStringLiteral("ChatSummaryToggle"));
    toggle->setText(title);
    auto* text = new FittedLabel(visible(summary), Qt::PlainText, frame);
    text->setObjectName(QStringLiteral("ChatSummaryText"));
    text->setAccessibleName(QStringLiteral("Summary of the earlier conversation"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    fold(frame, toggle, text);
    return frame;
}

// Builds an empty card and has update_tool_card() fill it, so a new call and a changed one are
// shown by the same code.
QFrame* ChatPanel::add_tool_card(const QVariantMap& call, bool at_top) {
    QFrame* card = add_entry(QStringLiteral("ChatToolCard"), QString(), at_top);
    // A long path must not widen the column.
    collapsible(card, new ElidingToolButton(card), QStringLiteral("ToolCardHeader"), QStringLiteral("ToolCardOutput"));
    update_tool_card(card, call);
    return card;
}

// Writes the card anew from `call` and keeps nothing of what it showed before, so a later update
// has to carry the name and the arguments again.
void ChatPanel::update_tool_card(QFrame* card, const QVariantMap& call) {
    auto* toggle = card->findChild<QToolButton*>(QStringLiteral("ToolCardHeader"));
    auto* output = card->findChild<QPlainTextEdit*>(QStringLiteral("ToolCardOutput"));
    const QString name = call.value(QStringLiteral("name")).toString();
    const QString argument = main_argument(call.value(QStringLiteral("arguments")).toMap());
    const QString status = call.value(QStringLiteral("status")).toString();
    // Put together from the parts that are present: a name, its main argument and a status read
    // like "read_file  src/a.cpp  · done".
    QString summary = name;
    // Whole (within reason): the header cuts what does not fit and shows it in its tooltip.
    if (!argument.isEmpty()) summary += QStringLiteral("  ") + argument.left(1000);
    if (!status.isEmpty()) summary += QStringLiteral("  · ") + status;
    summary = visible_line(summary);
    toggle->setText(summary);
    toggle->setAccessibleName(QStringLiteral("Tool call ") + summary);
    card->setProperty("status", status);
    QString text = call.value(QStringLiteral("output")).toString();
    const QString error = call.value(QStringLiteral("error")).toString();
    // The error follows the output on a new line, or stands alone when there is no output.
    if (!error.isEmpty()) text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + error;
    // The limit applies to output and error together: of 25,000 characters the first 20,000 are
    // shown, followed by a line with an ellipsis.
    if (text.size() > CARD_OUTPUT_LIMIT) text = text.left(CARD_OUTPUT_LIMIT) + QStringLiteral("\n…");
    output->setPlainText(visible(text));
    fit_height(output, 12);
    output->setAccessibleName(QStringLiteral("Output of ") + name);
}

// Turns one stored message into the same kind of entry its live counterpart gets. With at_top each
// entry is placed above those already there, so a message that makes two entries must add them in
// reverse.
void ChatPanel::add_stored(const Message& message, bool at_top) {
    const QString content = from_std(message.content);
    switch (message.role) {
        case MessageRole::USER:
            // The row id lets release_far_entries() find this message in the store again.
            add_user_entry(content, at_top)->setProperty("messageRow", static_cast<qint64>(message.row_id));
            break;
        case MessageRole::ASSISTANT: {
            // Errors are stored under the assistant role and told apart by their kind. The
            // is_object() check comes first because value() throws on JSON that is not an object.
            if (message.metadata.is_object() && message.metadata.value("kind", "") == AgentEngine::ERROR_KIND) {
                add_error_entry(content, at_top, stored_no_answer(message));
                break;
            }
            // The reasoning before the reply sits above it.
            const Json* reasoning = message.metadata.is_object() && message.metadata.contains(AgentEngine::REASONING_KEY)
                                        ? &message.metadata[AgentEngine::REASONING_KEY]
                                        : nullptr;
            // Adds the reasoning card if the message has one stored as a string. Without a stored
            // duration 0.0 is passed on.
            const auto thought = [&] {
                if (reasoning == nullptr || !reasoning->is_string()) return;
                add_thought_card(from_std(reasoning->get<std::string>()),
                                 message.metadata.value(AgentEngine::THOUGHT_SECONDS_KEY, 0.0), at_top);
            };
            if (!at_top) thought();
            QFrame* frame = add_assistant_entry(content, at_top);
            // assistant_entry() looks an entry up by this id.
            frame->setProperty("messageId", static_cast<qint64>(message.row_id));
            // Catches up on turns reported while this message was still waiting in pending_. A
            // turn whose button exists already has its box and is skipped.
            for (auto& [turn_id, turn] : turns_) {
                if (turn.message_id == message.row_id && turn.button.isNull()) add_turn_box(frame, turn_id, turn);
            }
            // Comes after the loop, as a box of changed files is a reason to keep a reply without
            // text.
            if (shows_nothing(frame)) delete frame;
            if (at_top) thought();  // placed on top of the reply
            break;
        }
        case MessageRole::TOOL: {
            // Rebuilds the map the engine's signals carry, as far as update_tool_card() reads it.
            // The card is not entered in tool_cards_, so live calls do not change it.
            QVariantMap call;
            call.insert(QStringLiteral("id"), from_std(message.tool_call_id.value_or(message.id)));
            call.insert(QStringLiteral("name"), from_std(message.name.value_or("tool")));
            if (message.metadata.is_object() && message.metadata.contains("status")) {
                call.insert(QStringLiteral("status"), from_std(message.metadata.value("status", std::string())));
            }
            if (message.metadata.is_object() && message.metadata.contains("arguments")) {
                // The arguments pass from one JSON library to the other as text. The replace
                // handler keeps dump() from throwing on invalid UTF-8, and arguments that are not
                // an object come out as an empty map.
                const std::string arguments = message.metadata["arguments"].dump(-1, ' ', false, Json::error_handler_t::replace);
                call.insert(QStringLiteral("arguments"),
                            QJsonDocument::fromJson(QByteArray::fromStdString(arguments)).object().toVariantMap());
            }
            call.insert(QStringLiteral("output"), content);
            add_tool_card(call, at_top);
            break;
        }
        case MessageRole::SYSTEM:
            // Other system messages show nothing; load_session() and release_far_entries() already
            // leave them out of pending_.
            if (ConversationSummary::is_summary(message)) add_summary_entry(content, at_top);
            break;
    }
}

// Replaces the whole transcript with the stored messages of a session. An empty id or a missing
// database leaves just the empty state. turns_ is cleared as well, so boxes of changed files have
// to be reported after this call.
void ChatPanel::load_session(const QString& session_id) {
    session_id_ = session_id;
    // Has to run while the streamed entry still exists, before the loop below deletes it.
    close_stream();
    tool_cards_.clear();
    turns_.clear();
    pending_.clear();
    // Takes items at index 2 until only the two fixed ones at the head and the stretch are left.
    while (entries_->count() > 3) {
        QLayoutItem* item = entries_->takeAt(2);
        // takeAt() only detaches the item, so the widget and the item are deleted one after the
        // other.
        delete item->widget();
        delete item;
    }
    if (db_ != nullptr && !session_id.isEmpty()) {
        pending_ = db_->list_messages(session_id.toStdString(), STORED_MESSAGE_LIMIT);
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      hidden_in_chat),
                       pending_.end());
    }
    set_empty_state_visible(pending_.empty());
    // Set before the first page is laid out, so show_earlier() does not try to keep the old scroll
    // position.
    follow_ = true;
    show_earlier();
    scroll_to_latest();
}

// Moves up to PAGE_SIZE messages from the end of pending_ into the transcript. pending_ runs from
// oldest to newest, so its back is the message just before the first one shown.
void ChatPanel::show_earlier() {
    if (pending_.empty()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The distance to the bottom does not change when entries are added above, unlike the value of
    // the scroll bar.
    const int from_bottom = bar->maximum() - bar->value();
    const int count = std::min<int>(PAGE_SIZE, static_cast<int>(pending_.size()));
    // Newest of the page first, each placed on top of the previous one.
    for (int i = 0; i < count; ++i) {
        // With messages 1 to 5 waiting and a page of two, 5 is placed first and then 4 above it,
        // which leaves them in order.
        add_stored(pending_.back(), true);
        pending_.pop_back();
    }
    earlier_button_->setVisible(!pending_.empty());
    earlier_button_->setText(QStringLiteral("Show earlier messages (%1)").arg(pending_.size()));
    // Keep the messages the user was reading where they were.
    if (!follow_) {
        // Applies the new height now, so that the bar's maximum already includes the page.
        transcript_->adjustSize();
        // Without this mark, a move that ends at the top would call show_earlier() again from the
        // scroll bar's slot.
        scrolling_ = true;
        // With a maximum of 1000 and a value of 200 the distance is 800; if the page raises the
        // maximum to 1600, the value becomes 800 and the same messages stay in view.
        bar->setValue(bar->maximum() - from_bottom);
        scrolling_ = false;
    }
}

// Searches from the newest entry back. An id of zero or less asks for the latest assistant entry,
// whichever it is; null means there is none that fits.
QFrame* ChatPanel::assistant_entry(qint64 message_id) const {
    for (int i = entries_->count() - 1; i >= 0; --i) {
        // The closing stretch has no widget, so the cast gives null and the item is skipped.
        auto* frame = qobject_cast<QFrame*>(entries_->itemAt(i)->widget());
        if (frame == nullptr || frame->objectName() != QLatin1String("ChatAssistantMessage")) continue;
        if (message_id <= 0 || frame->property("messageId").toLongLong() == message_id) return frame;
    }
    return nullptr;
}

// Records the files a turn changed and shows them under its reply. The record stays in turns_ even
// when there is no entry to show it in yet.
void ChatPanel::show_turn_changes(qint64 turn_id, qint64 message_id, const QStringList& files) {
    // Creates the record if needed and otherwise keeps it, so an interrupted or undone mark set
    // earlier still counts.
    TurnChanges& turn = turns_[turn_id];
    turn.message_id = message_id;
    turn.files = files;
    // The parent of the button is the whole box. Deleting it also nulls turn.button, which marks
    // the turn as having no box.
    if (!turn.button.isNull()) delete turn.button->parentWidget();  // shown again: the newer list wins
    QFrame* message = message_id > 0 ? assistant_entry(message_id) : nullptr;
    if (message == nullptr && message_id > 0 &&
        std::any_of(pending_.begin(), pending_.end(), [&](const Message& m) { return m.row_id == message_id; })) {
        return;  // laid out with its message
    }
    if (message == nullptr) {
        // A reply this transcript streamed has no stored id yet: the latest one it is.
        message = assistant_entry(0);
        // With no reply in the transcript at all, an empty assistant entry is made to hold the
        // box.
        if (message == nullptr) message = add_entry(QStringLiteral("ChatAssistantMessage"), QStringLiteral("Assistant"));
        // From here on the streamed reply can be found by its stored id too.
        if (message_id > 0) message->setProperty("messageId", message_id);
    }
    add_turn_box(message, turn_id, turn);
}

// Builds the list of files and the undo button inside the entry `message`. `turn` must be the
// record kept in turns_ under turn_id, because mark_turn_undone() looks it up there.
void ChatPanel::add_turn_box(QFrame* message, qint64 turn_id, TurnChanges& turn) {
    constexpr int SHOWN_FILES = 20;
    auto* box = new QFrame(message);
    box->setObjectName(QStringLiteral("ChatTurnChanges"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(8, 6, 8, 6);
    column->setSpacing(4);
    QString list = turn.files.size() == 1 ? QStringLiteral("Changed 1 file:")
                                          : QStringLiteral("Changed %1 files:").arg(turn.files.size());
    if (turn.interrupted) list = QStringLiteral("Interrupted turn. ") + list;
    // Keeps a large turn from filling the view: of 23 files, 20 are listed and a last line says
    // "and 3 more".
    for (int i = 0; i < std::min<int>(SHOWN_FILES, static_cast<int>(turn.files.size())); ++i) {
        list += QStringLiteral("\n  ") + visible_line(turn.files[i]);
    }
    if (turn.files.size() > SHOWN_FILES) list += QStringLiteral("\n  and %1 more").arg(turn.files.size() - SHOWN_FILES);
    auto* files = new FittedLabel(list, Qt::PlainText, box);
    files->setObjectName(QStringLiteral("ChatTurnFiles"));
    files->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    files->setAccessibleName(QStringLiteral("Files changed by this turn"));
    auto* button = new QPushButton(box);
    button->setObjectName(QStringLiteral("ChatUndoTurn"));
    column->addWidget(files);
    column->addWidget(button, 0, Qt::AlignLeft);
    message->layout()->addWidget(box);
    // Set before the undone check, as mark_turn_undone() changes the button through this pointer.
    turn.button = button;
    if (turn.undone) {
        // Looks up a key that is already in turns_, so nothing is inserted while add_stored()
        // loops over the map.
        mark_turn_undone(turn_id);
    } else {
        button->setText(QStringLiteral("Undo changes"));
        button->setAccessibleName(QStringLiteral("Undo changes"));
    }
    // Only asks for the undo. The button keeps its state until mark_turn_undone() is called.
    connect(button, &QPushButton::clicked, this, [this, turn_id] { emit undoTurnRequested(turn_id); });
}

// Read when the box is built, so it has to be set before show_turn_changes() to appear in the
// text.
void ChatPanel::mark_turn_interrupted(qint64 turn_id) { turns_[turn_id].interrupted = true; }

// Remembered in turns_ even without a button, so a box built later starts out as undone.
void ChatPanel::mark_turn_undone(qint64 turn_id) {
    TurnChanges& turn = turns_[turn_id];
    turn.undone = true;
    if (turn.button.isNull()) return;
    turn.button->setEnabled(false);
    turn.button->setText(QStringLiteral("Undone"));
    turn.button->setAccessibleName(QStringLiteral("Undone"));
}

void ChatPanel::set_empty_state_visible(bool visible) { empty_state_->setVisible(visible); }

// The session that was loaded goes first. A panel that has loaded none takes the engine's current
// one, and the result is empty when there is none either.
QString ChatPanel::session_id() const {
    if (!session_id_.isEmpty() || engine_ == nullptr) return session_id_;
    const auto id = engine_->session_id();
    return id ? from_std(*id) : QString();
}

// Removes the oldest entries of a long transcript and puts their messages back into pending_, from
// where show_earlier() can lay them out again. It first finds the entry to keep as the new top,
// then that entry's stored message, and only then deletes. Whenever one of these cannot be settled
// it returns and the transcript stays whole.
void ChatPanel::release_far_entries() {
    const int first = 2;                    // after the earlier-messages button and the empty state
    const int end = entries_->count() - 1;  // before the closing stretch
    // Without a database the released messages could not be brought back.
    if (db_ == nullptr || end - first <= MAX_ENTRIES) return;
    const QString session = session_id();
    if (session.isEmpty()) return;
    // The newest request that still leaves PAGE_SIZE entries laid out from
    // it on, and whose entry starts well above the view: everything before
    // it goes.
    const int far_above = scroll_->verticalScrollBar()->value() - 2 * std::max(1, scroll_->viewport()->height());
    // The cut needs an entry two view heights above the visible part: at a scroll value of 5000
    // with a view of 600 px its top must be at 3800 or higher up. Near the start of the transcript
    // the bound is negative and nothing is released.
    int cut = -1;
    // Starting PAGE_SIZE before the end keeps at least a page laid out. The loop stops short of
    // the first entry, since a cut there would release nothing.
    for (int i = end - PAGE_SIZE; i > first; --i) {
        QWidget* entry = entries_->itemAt(i)->widget();
        // Only a request can become the new top, so a turn is not split between the transcript and
        // pending_.
        if (entry == nullptr || entry->objectName() != QLatin1String("ChatUserMessage")) continue;
        if (entry->geometry().top() <= far_above) {
            cut = i;
            break;
        }
    }
    if (cut < 0) return;
    QWidget* kept = entries_->itemAt(cut)->widget();

    // Its stored message: known when it was laid out from the store, else the
    // request it sent, counted back from the newest stored one.
    std::vector<Message> stored;
    try {
        stored = db_->list_messages(session.toStdString(), STORED_MESSAGE_LIMIT);
    } catch (const std::exception&) {
        // If the store cannot be read, nothing has been deleted yet and all entries stay.
        return;
    }
    std::ptrdiff_t at = -1;
    if (kept->property("messageRow").isValid()) {
        const qint64 row = kept->property("messageRow").toLongLong();
        // Rows are matched by id and not by position, as messages may have been added since this
        // one was laid out.
        const auto it = std::find_if(stored.begin(), stored.end(), [&](const Message& m) { return m.row_id == row; });
        if (it != stored.end()) at = it - stored.begin();
    } else {
        // The cut entry was sent from this panel, so it has no row id. It is identified by
        // counting: if it is the second such request from the end of the transcript, it is the
        // second user message from the end of the store.
        int requests = 0;  // requests sent from here, from the cut on
        for (int i = cut; i < end; ++i) {
            const QWidget* entry = entries_->itemAt(i)->widget();
            if (entry != nullptr && entry->property("requestText").isValid()) ++requests;
        }
        for (auto i = static_cast<std::ptrdiff_t>(stored.size()) - 1; i >= 0 && requests > 0; --i) {
            const Message& m = stored[static_cast<std::size_t>(i)];
            // Messages of this kind are stored under the user role but are not requests sent here,
            // so counting them would throw the match off.
            const bool correction =
                m.metadata.is_object() && m.metadata.value("kind", std::string()) == "tool_call_correction";
            if (m.role != MessageRole::USER || correction) continue;
            if (--requests == 0) at = i;
        }
        // Checks the result of the count against the text itself. send() kept the trimmed text in
        // "requestText" for this comparison.
        if (at >= 0 && from_std(stored[static_cast<std::size_t>(at)].content) != kept->property("requestText").toString()) {
            at = -1;  // the store does not hold what this view shows: keep it all
        }
    }
    if (at < 0) return;

    // Measured before anything is deleted, to work out below how far the kept entry has moved.
    const int top_before = kept->geometry().top();
    for (int i = first; i < cut; ++i) {
        // The index stays the same because each removal moves the next entry into its place. Boxes
        // of changed files go with their entries; turns_ keeps the data, and add_stored() builds a
        // box again when it lays out the message with that id.
        QLayoutItem* item = entries_->takeAt(first);
        delete item->widget();
        delete item;
    }
    // Deleting the cards left null pointers behind; dropping them keeps the map from growing over
    // a long session.
    for (auto it = tool_cards_.begin(); it != tool_cards_.end();) {
        it = it->second.isNull() ? tool_cards_.erase(it) : std::next(it);
    }
    // Keeps the messages before the cut: with the kept request at position 40, those at 0 to 39
    // remain.
    stored.resize(static_cast<std::size_t>(at));
    stored.erase(std::remove_if(stored.begin(), stored.end(), hidden_in_chat),
                 stored.end());
    // Replaces the list and does not add to it, since it covers both what was already waiting and
    // what has just been released.
    pending_ = std::move(stored);
    earlier_button_->setVisible(!pending_.empty());
    earlier_button_->setText(QStringLiteral("Show earlier messages (%1)").arg(pending_.size()));
    // What the user sees stays where it was.
    entries_->activate();
    // Brings the height and the entries' positions up to date before they are read below.
    transcript_->adjustSize();
    QScrollBar* bar = scroll_->verticalScrollBar();
    scrolling_ = true;
    if (follow_) {
        bar->setValue(bar->maximum());
    } else {
        // Scrolls up by as much as the kept entry moved: if its top went from 4000 to 200, a value
        // of 5000 becomes 1200 and the same text stays in view.
        bar->setValue(bar->value() - (top_before - kept->geometry().top()));
    }
    scrolling_ = false;
}

// Moves to the end and turns following on. The scroll bar's slot ignores this move, so the jump
// button has to be hidden here.
void ChatPanel::scroll_to_latest() {
    follow_ = true;
    jump_button_->hide();
    QScrollBar* bar = scroll_->verticalScrollBar();
    scrolling_ = true;
    bar->setValue(bar->maximum());
    scrolling_ = false;
}

void ChatPanel::update_model_label() {
    if (engine_ == nullptr) return;
    const auto settings = engine_->settings();
    if (settings == nullptr) return;
    QString text = QStringLiteral("Model: ") + visible_line(from_std(settings->model));
    // Empty until the engine reports a protocol for the current settings, and the label then shows
    // the model alone. Any value other than "native" is shown as text tools.
    if (!tool_protocol_.isEmpty()) {
        text += tool_protocol_ == QLatin1String("native") ? QStringLiteral(" \u00B7 native tools")
                                                          : QStringLiteral(" \u00B7 text tools");
    }
    model_label_->setText(text);
}

// Holds until the engine's settings change, which clears it again.
void ChatPanel::on_tool_protocol(const QString& protocol) {
    tool_protocol_ = protocol;
    update_model_label();
}

void ChatPanel::on_thought(const QString& text, double seconds) {
    // Above the reply it came before, when that is streaming in already.
    const int before = stream_.frame.isNull() ? -1 : entries_->indexOf(stream_.frame);
    // Added at the end at first, which leaves the index of the streaming reply as it was.
    QFrame* card = add_thought_card(text, seconds, false);
    if (before >= 0) {
        // removeWidget() only takes the card out of the layout. With the reply at index 6 and the
        // card at 7, inserting the card at 6 pushes the reply down to 7.
        entries_->removeWidget(card);
        entries_->insertWidget(before, card);
    }
}

// Makes a folded card for the model's reasoning, used for live thoughts and for those stored with
// a reply. Its label comes from the duration.
QFrame* ChatPanel::add_thought_card(const QString& text, double seconds, bool at_top) {
    QFrame* card = add_entry(QStringLiteral("ChatThought"), QString(), at_top);
    const QString label = from_std(thought_label(seconds));
    auto* toggle = new QToolButton(card);
    toggle->setText(label);
    toggle->setAccessibleName(label);
    QPlainTextEdit* body = collapsible(card, toggle, QStringLiteral("ThoughtHeader"), QStringLiteral("ThoughtText"));
    body->setAccessibleName(QStringLiteral("Reasoning"));
    // Cut at the same limit as tool output, with an ellipsis on a line of its own to show that
    // text is left out.
    body->setPlainText(visible(text.size() > CARD_OUTPUT_LIMIT ? text.left(CARD_OUTPUT_LIMIT) + QStringLiteral("\n\u2026")
                                                               : text));
    fit_height(body, 12);
    return card;
}

}  // namespace brenvik
