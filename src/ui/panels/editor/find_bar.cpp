/*
 * Searches and replaces plain text in one Scintilla editor, which a QPointer follows so that a
 * deleted editor reads as null. last_search_ ties the bar to the search state inside the editor:
 * while it equals the search field, find_next carries on with findNext, and when it is empty or
 * different a new findFirst begins. Whatever makes the editor's stored search out of date
 * therefore has to clear it, as a new target, a changed case option and replace_all do.
 */
#include "ui/panels/editor/find_bar.h"

#include "ui/widget_helpers.h"

#include <Qsci/qsciscintilla.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace brenvik {

namespace {

QPushButton* button(const QString& text, const QString& accessible, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(accessible);
    // Inside a dialog an auto-default button would take the Enter key that the line edits use to
    // search and replace.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FindBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(6);

    find_edit_ = new QLineEdit(this);
    find_edit_->setPlaceholderText(QStringLiteral("Find"));
    find_edit_->setAccessibleName(QStringLiteral("Find text"));
    add_clear_button(find_edit_, QStringLiteral("Clear find text"));
    replace_edit_ = new QLineEdit(this);
    replace_edit_->setPlaceholderText(QStringLiteral("Replace with"));
    replace_edit_->setAccessibleName(QStringLiteral("Replacement text"));
    match_case_ = new QCheckBox(QStringLiteral("Match case"), this);
    match_case_->setAccessibleName(QStringLiteral("Match case"));
    next_button_ = button(QStringLiteral("Next"), QStringLiteral("Find next"), this);
    replace_button_ = button(QStringLiteral("Replace"), QStringLiteral("Replace this match"), this);
    replace_all_button_ = button(QStringLiteral("Replace all"), QStringLiteral("Replace all matches"), this);
    close_button_ = button(QStringLiteral("Close"), QStringLiteral("Close find bar"), this);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("FindStatus"));

    layout->addWidget(find_edit_, 2);
    layout->addWidget(replace_edit_, 2);
    layout->addWidget(match_case_);
    layout->addWidget(next_button_);
    layout->addWidget(replace_button_);
    layout->addWidget(replace_all_button_);
    layout->addWidget(status_, 1);
    layout->addWidget(close_button_);

    connect(find_edit_, &QLineEdit::returnPressed, this, &FindBar::find_next);
    connect(replace_edit_, &QLineEdit::returnPressed, this, &FindBar::replace_one);
    connect(next_button_, &QPushButton::clicked, this, &FindBar::find_next);
    connect(replace_button_, &QPushButton::clicked, this, &FindBar::replace_one);
    connect(replace_all_button_, &QPushButton::clicked, this, &FindBar::replace_all);
    connect(close_button_, &QPushButton::clicked, this, &FindBar::close_bar);
    // A changed search starts afresh from the cursor.
    connect(find_edit_, &QLineEdit::textEdited, this, [this] { last_search_.clear(); });
    // findNext repeats the options given to findFirst, so a new case setting takes effect only
    // through a fresh findFirst.
    connect(match_case_, &QCheckBox::toggled, this, [this] { last_search_.clear(); });
}

void FindBar::set_target(QsciScintilla* editor) {
    if (target_ != editor) {
        target_ = editor;
        last_search_.clear();
    }
}

void FindBar::open_for(QsciScintilla* editor) {
    set_target(editor);
    // A selection over several lines is not used as the search text, for the field holds one line.
    if (editor != nullptr && editor->hasSelectedText() && !editor->selectedText().contains(QLatin1Char('\n'))) {
        find_edit_->setText(editor->selectedText());
        // setText does not emit textEdited, so the reset has to be done by hand here.
        last_search_.clear();
    }
    status_->clear();
    show();
    find_edit_->setFocus(Qt::ShortcutFocusReason);
    find_edit_->selectAll();
}

bool FindBar::find_next() {
    const QString expr = find_edit_->text();
    if (target_ == nullptr || expr.isEmpty()) {
        return false;
    }
    bool found = false;
    if (expr == last_search_) {
        found = target_->findNext();
    }
    // Also reached when findNext fails, so a search that has run out gets one new try from the
    // cursor, with wrapping, before it reports no match.
    if (!found) {
        found = target_->findFirst(expr, false, match_case_->isChecked(), false, true, true);
        last_search_ = found ? expr : QString();
    }
    report(found ? QString() : QStringLiteral("No matches"));
    return found;
}

bool FindBar::replace_one() {
    const QString expr = find_edit_->text();
    if (target_ == nullptr || expr.isEmpty()) {
        return false;
    }
    const Qt::CaseSensitivity cs = match_case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    // The selection is checked too, because the user may have moved it since the last search and
    // replace must hit only a match.
    if (expr != last_search_ || target_->selectedText().compare(expr, cs) != 0) {
        // Select the next match first; the following press replaces it.
        return find_next();
    }
    target_->replace(replace_edit_->text());
    return find_next();
}

int FindBar::replace_all() {
    const QString expr = find_edit_->text();
    if (target_ == nullptr || expr.isEmpty() || target_->isReadOnly()) {
        return 0;
    }
    int count = 0;
    // Groups the replacements into one undo step, which stays open until endUndoAction below, also
    // when nothing matches.
    target_->beginUndoAction();
    // Forward from the start without wrapping: each replacement is passed
    // over, so a replacement that contains the search text cannot loop.
    if (target_->findFirst(expr, false, match_case_->isChecked(), false, false, true, 0, 0)) {
        do {
            // Replacing a with aa in banana gives baanaanaa and a count of 3.
            target_->replace(replace_edit_->text());
            ++count;
        } while (target_->findNext());
    }
    target_->endUndoAction();
    // The editor's own search has run to its end without wrapping; the next find_next must start a
    // wrapping one.
    last_search_.clear();
    report(count == 0 ? QStringLiteral("No matches") : QStringLiteral("%1 replaced").arg(count));
    return count;
}

void FindBar::keyPressEvent(QKeyEvent* event) {
    // Escape pressed in a line edit arrives here because QLineEdit leaves it unhandled.
    if (event->key() == Qt::Key_Escape) {
        close_bar();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FindBar::close_bar() {
    hide();
    if (target_ != nullptr) {
        target_->setFocus(Qt::OtherFocusReason);
    }
}

void FindBar::report(const QString& text) { status_->setText(text); }

}  // namespace brenvik
