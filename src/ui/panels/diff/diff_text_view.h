#pragma once
// The body of the diff viewer: one file's change, painted row by row (only
// the rows in sight are drawn, so a long file costs no more than a short
// one), in unified or side-by-side form, with line numbers on both sides and
// word-level marks inside changed lines. Each hunk has a header that can be
// ticked off, and its new side can be rewritten in place.
//
// Keys: N / F7 next hunk, P / Shift+F7 previous hunk, Space take or reject
// the current hunk, E or Enter edit its new side (Ctrl+Enter keeps the edit,
// Escape drops it), Left / Right scroll long lines sideways.

#include "agent/change_review.h"

#include <QAbstractScrollArea>
#include <QString>
#include <QVector>

#include <optional>
#include <utility>
#include <vector>

class QPlainTextEdit;

namespace brenvik {

class DiffTextView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit DiffTextView(QWidget* parent = nullptr);

    // Shows `review` (not owned; must outlive its display, or be replaced).
    // A null review shows `notice` instead (a rename, an empty list).
    void show_review(ChangeReview* review, const QString& notice = {});
    // Off: the hunks are only shown (changes already made); none can be
    // unticked or edited.
    void set_reviewable(bool on);
    ChangeReview* review() const { return review_; }

    void set_side_by_side(bool on);
    bool side_by_side() const { return side_by_side_; }

    int current_hunk() const { return current_hunk_; }
    void go_to_hunk(int hunk);
    void next_hunk();
    void previous_hunk();
    void toggle_current_hunk();
    void edit_current_hunk();
    bool editing() const { return editor_ != nullptr; }

    int row_count() const { return static_cast<int>(rows_.size()); }

    // What the view shows, as text for screen readers: one line per row
    // ("- " removed, "+ " added, "  " unchanged; the hunk headers and the
    // gaps as shown), at most ACCESSIBLE_TEXT_LIMIT characters.
    static constexpr int ACCESSIBLE_TEXT_LIMIT = 200000;
    const QString& accessible_text() const;
    // Where in accessible_text() the current hunk starts (0 for none).
    int accessible_cursor() const;
    // Scrolls the row holding that offset of accessible_text() into view.
    void scroll_to_text_offset(int offset);

signals:
    // The reviewer took, rejected or rewrote a hunk.
    void reviewChanged();
    void currentHunkChanged(int hunk);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Kind { Context, Removed, Added, Edited, Header, Gap, Empty };
    struct Side {
        Kind kind = Kind::Empty;
        int number = 0;  // line number from 1; 0 for none
        QString text;
    };
    struct Row {
        Kind kind = Kind::Context;
        int hunk = -1;
        Side left, right;  // unified: left only for removed, right only for added, both for context
        int partner = -1;  // unified: the row on the other side of a changed pair
        mutable std::optional<std::pair<QVector<std::pair<int, int>>, QVector<std::pair<int, int>>>> marks;
    };

    void rebuild();
    void update_scroll_range();
    // Width in pixels of the room a row's text has (each half's, side by side).
    int text_width() const;
    int row_height() const;
    int row_at(int y) const;
    int first_row_of_hunk(int hunk) const;
    void ensure_row_visible(int row);
    void commit_edit();
    void cancel_edit();
    void layout_editor();
    const QVector<std::pair<int, int>>& marks_for(const Row& row, bool right) const;
    QString header_text(const Row& row) const;
    // The accessible text changed: drop it and tell screen readers.
    void text_changed();

    ChangeReview* review_ = nullptr;
    QString notice_;
    bool side_by_side_ = false;
    bool reviewable_ = true;
    std::vector<Row> rows_;
    std::vector<int> header_rows_;  // row of each hunk's header
    int current_hunk_ = -1;
    int digits_ = 3;
    int widest_ = 0;  // characters in the longest line shown
    QPlainTextEdit* editor_ = nullptr;
    mutable QString accessible_text_;
    mutable std::vector<int> row_offsets_;  // where each row starts in accessible_text_
    mutable bool text_stale_ = true;
    int editing_hunk_ = -1;
};

}  // namespace brenvik
