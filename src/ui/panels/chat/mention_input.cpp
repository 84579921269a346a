/*
 * Finds the "@word" left of the text cursor, offers matching paths in a list and keeps a row of
 * chips in step with the mentions in the text. A text change runs text_changed(), which refreshes
 * the chips, locates the word with mention_start() and fills the list from matches(). A click or
 * key() ends in pick(), which writes the path into the input and so sets off text_changed() again.
 * The input's text is the one source of truth: the chips are derived from it, and clicking one
 * edits the text.
 */
#include "ui/panels/chat/mention_input.h"

#include "agent/mentions.h"
#include "ui/panels/shared/panel_widgets.h"
#include "ui/path_text.h"
#include "ui/widget_helpers.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSet>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>
#include <tuple>

namespace brenvik {

MentionInput::MentionInput(QPlainTextEdit* input, QWidget* chips, std::function<QStringList()> paths, QObject* parent)
    : QObject(parent), input_(input), chips_(chips), paths_(std::move(paths)) {
    chip_row_ = new QHBoxLayout(chips_);
    chip_row_->setContentsMargins(0, 0, 0, 0);
    chip_row_->setSpacing(4);
    // The stretch stays the last item of the row: it pushes the chips to the left, and
    // update_chips() counts on it being there.
    chip_row_->addStretch(1);
    chips_->hide();
    // Laid over the panel and never focused: typing goes on in the input.
    list_ = new QListWidget(chips_->parentWidget());
    list_->setObjectName(QStringLiteral("ChatMentionList"));
    list_->setAccessibleName(QStringLiteral("Files to mention"));
    list_->setFocusPolicy(Qt::NoFocus);
    list_->hide();
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { pick(item->text()); });
    connect(input_, &QPlainTextEdit::textChanged, this, &MentionInput::text_changed);
    // The cursor can leave the word without a text change, by arrow key or click. Moving into a
    // word does not open the list; typing does.
    connect(input_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (list_->isVisible() && mention_start() < 0) close_list();
    });
}

bool MentionInput::list_shown() const { return list_->isVisible(); }

// Ranks files and folders in one list and cuts it. Folders are not given, so they are collected
// from the paths, in a set because many files share one.
QStringList MentionInput::matches(const QStringList& paths, const QString& typed) {
    QSet<QString> folders;
    for (const QString& path : paths) {
        // "src/ui/a.cpp" gives "src/" (slash at 3) and "src/ui/" (slash at 6). A path that starts
        // with a slash gives none, as the loop stops at 0.
        for (qsizetype at = path.indexOf(u'/'); at > 0; at = path.indexOf(u'/', at + 1)) folders.insert(path.left(at) + u'/');
    }
    struct Hit {
        bool folder;
        int rank;
        qsizetype length;
        QString path;
    };
    std::vector<Hit> hits;
    const auto consider = [&](const QString& path, bool folder) {
        // The ending slash is left out of the ranking, as it is no part of the name.
        const QString bare = folder ? path.chopped(1) : path;
        // With nothing typed after "@" all paths rank 0, so length and then name decide. A
        // negative rank means no match.
        const int rank = typed.isEmpty() ? 0 : fuzzy_path_rank(bare, typed);
        if (rank >= 0) hits.push_back({folder, rank, path.size(), path});
    };
    for (const QString& path : paths) consider(path, false);
    for (const QString& folder : folders) consider(folder, true);
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        // False sorts before true, so files come first. The path as last key makes the order the
        // same each time, whatever order the set gives the folders in.
        return std::tie(a.folder, a.rank, a.length, a.path) < std::tie(b.folder, b.rank, b.length, b.path);
    });
    QStringList out;
    for (const Hit& hit : hits) {
        if (out.size() == MAX_SHOWN) break;
        out << hit.path;
    }
    return out;
}

// Walks left from the cursor, within its line, to the nearest "@" or space. In "see (@src" with
// the cursor at the end it stops at column 5, accepts the "(" before it and returns the block's
// position plus 5.
int MentionInput::mention_start() const {
    const QTextCursor cursor = input_->textCursor();
    const QString line = cursor.block().text();
    const int column = cursor.positionInBlock();
    int at = column - 1;
    while (at >= 0 && !line[at].isSpace() && line[at] != u'@') --at;
    if (at < 0 || line[at] != u'@') return -1;
    // An "@" inside a word, as in "me@host", is no mention: it must start the line or follow a
    // space, "(" or "[".
    if (at > 0 && !line[at - 1].isSpace() && line[at - 1] != u'(' && line[at - 1] != u'[') return -1;
    return cursor.block().position() + at;
}

void MentionInput::text_changed() {
    // Done before the early returns below, since the chips depend on the whole text and not on the
    // cursor.
    update_chips();
    const int start = mention_start();
    if (start < 0) {
        close_list();
        return;
    }
    // Asked for only while the list is closed, so further typing filters the same paths instead of
    // fetching them at each key.
    if (!list_->isVisible()) known_ = paths_ ? paths_() : QStringList();
    // Only the part before the cursor counts: in "@src" with the cursor after the "r", the typed
    // text is "sr".
    const QString typed = input_->toPlainText().mid(start + 1, input_->textCursor().position() - start - 1);
    const QStringList found = matches(known_, typed);
    if (found.isEmpty()) {
        close_list();
        return;
    }
    list_->clear();
    for (const QString& path : found) {
        auto* item = new QListWidgetItem(shown_path(path), list_);
        item->setData(Qt::UserRole, path);
        item->setText(path);
    }
    // The best match is selected at once, so Enter or Tab takes it without an arrow key.
    list_->setCurrentRow(0);
    const QRect caret = input_->cursorRect();
    // Eight rows are visible at most; further matches are reached by scrolling.
    const int rows = std::min<int>(static_cast<int>(found.size()), 8);
    const int height = rows * list_->sizeHintForRow(0) + 2 * list_->frameWidth() + 2;
    QWidget* over = list_->parentWidget();
    const QPoint below = input_->viewport()->mapTo(over, caret.bottomLeft());
    const QPoint above = input_->viewport()->mapTo(over, caret.topLeft()) - QPoint(0, height);
    // Half the input's width, at least 320, but never wider than the parent: an input of 900 in a
    // parent of 400 gives 450, cut to 400.
    const int width = std::min(std::max(320, input_->width() / 2), over->width());
    // Above the caret if the list fits there, else below it.
    QPoint at = above.y() >= 0 ? above : below;
    at.setX(std::clamp(at.x(), 0, std::max(0, over->width() - width)));
    list_->setGeometry(QRect(at, QSize(width, height)));
    list_->show();
    list_->raise();
}

bool MentionInput::key(QKeyEvent* event) {
    if (!list_->isVisible()) return false;
    switch (event->key()) {
        case Qt::Key_Down:
            // The selection stops at either end and does not wrap round.
            list_->setCurrentRow(std::min(list_->currentRow() + 1, list_->count() - 1));
            return true;
        case Qt::Key_Up:
            list_->setCurrentRow(std::max(list_->currentRow() - 1, 0));
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
            if (QListWidgetItem* item = list_->currentItem()) pick(item->data(Qt::UserRole).toString());
            return true;
        case Qt::Key_Escape:
            close_list();
            return true;
        default:
            return false;
    }
}

void MentionInput::pick(const QString& path) {
    // Looked up afresh, since the cursor may have moved since the list was filled; without a word
    // to replace nothing is inserted.
    const int start = mention_start();
    close_list();
    if (start < 0) return;
    QTextCursor cursor = input_->textCursor();
    // Keeping the anchor selects from the "@" to the cursor, so insertText() replaces what was
    // typed.
    cursor.setPosition(start, QTextCursor::KeepAnchor);
    // The space after a file ends the word, which keeps the list closed. A folder gets none, so
    // typing can go on into it.
    cursor.insertText(QStringLiteral("@") + path + (path.endsWith(u'/') ? QString() : QStringLiteral(" ")));
    input_->setTextCursor(cursor);
    input_->setFocus(Qt::OtherFocusReason);
}

void MentionInput::close_list() { list_->hide(); }

void MentionInput::update_chips() {
    QStringList now;
    const QString text = input_->toPlainText();
    for (const Mention& mention : find_mentions(text.toStdString())) now << QString::fromStdString(mention_text(mention));
    // Most typing leaves the mentions as they are; the buttons are then kept.
    if (now == chip_paths_) return;
    chip_paths_ = now;
    // One item, the stretch, stays.
    while (chip_row_->count() > 1) {
        QLayoutItem* item = chip_row_->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (const QString& path : now) {
        auto* chip = named(new QToolButton(chips_), QStringLiteral("Remove mention ") + shown_path(path));
        chip->setObjectName(QStringLiteral("ChatMentionChip"));
        chip->setText(QStringLiteral("@") + shown_path(path) + QStringLiteral("  \u00D7"));
        chip->setToolTip(QStringLiteral("Its content goes to the agent with this request; click to remove"));
        chip->setFocusPolicy(Qt::StrongFocus);
        connect(chip, &QToolButton::clicked, this, [this, path] {
            // Every "@path" of this mention (and the space after it) leaves the text.
            QString text = input_->toPlainText();
            const QString token = QStringLiteral("@") + path;
            // After a removal the search goes on at the same index. Removing "a.c" from "@a.c and
            // @a.cpp" leaves "and @a.cpp"; the next hit, at 4, is followed by "p", so it is
            // skipped and stays.
            for (qsizetype at = text.indexOf(token); at >= 0; at = text.indexOf(token, at)) {
                const qsizetype end = at + token.size();
                const bool whole = end == text.size() || text[end].isSpace() || QStringLiteral(".,;:!?)]").contains(text[end]) ||
                                   text[end] == u'/';
                if (!whole) {
                    at = end;
                    continue;
                }
                qsizetype cut = end;
                while (cut < text.size() && text[cut] == u'/') ++cut;
                if (cut < text.size() && text[cut] == u' ') ++cut;
                text.remove(at, cut - at);
            }
            input_->setPlainText(text);
            // setPlainText() puts the cursor at the start.
            input_->moveCursor(QTextCursor::End);
            input_->setFocus(Qt::OtherFocusReason);
        });
        // Before the stretch, so the chips keep the order of `now`.
        chip_row_->insertWidget(chip_row_->count() - 1, chip);
    }
    chips_->setVisible(!now.isEmpty());
}

}  // namespace brenvik
