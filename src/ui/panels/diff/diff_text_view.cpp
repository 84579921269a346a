/*
 * Paints a change review as rows, unified or side by side, and lets the user walk its hunks, take
 * or reject them and edit their new side. rebuild() turns the review's ops and hunks into rows;
 * painting, hit testing, scrolling and the accessible text all read these, so a change of mode or
 * of a hunk's lines has to rebuild them. Taking or rejecting a hunk leaves the rows alone and only
 * changes how they are drawn and described. Editing lays a text editor over the hunk, and
 * commit_edit() hands its lines to the review and rebuilds. A new review or mode drops an open
 * editor first, as its place depends on the old rows.
 */
#include "ui/panels/diff/diff_text_view.h"

#include "core/visible_text.h"
#include "ui/panels/diff/diff_text_accessible.h"

#include <dtl/dtl.hpp>

#include <QAccessible>

#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <algorithm>

namespace brenvik {

namespace {

// Unchanged lines shown before and after a hunk; longer runs shrink to one gap row.
constexpr int CONTEXT = 3;
// Word marks are skipped for very long lines: the token diff grows with
// the product of the lengths.
constexpr int MAX_MARKED_LINE = 2000;

const QColor CANVAS("#0c1220");
const QColor TEXT("#d5ddea");
const QColor MUTED("#7f8ba3");
const QColor LINE("#1c2740");
const QColor ACCENT("#16d9c3");
// The _BG colours fill a whole line, the _MARK colours go over them behind the changed words.
const QColor REMOVED_BG("#2a1420");
const QColor REMOVED_MARK("#6b2335");
const QColor ADDED_BG("#0f2a27");
const QColor ADDED_MARK("#1c5e52");
const QColor EDITED_BG("#2a2410");
const QColor HEADER_BG("#111a2c");

// For the hunk editor, without the escapes of shown_line(): commit_edit() hands the editor's text
// to the review, and escapes would go with it as ordinary characters.
QString to_qstring(std::string_view line) {
    const std::string_view body = line_body(line);
    return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size()));
}

// A line as the view shows it: a carriage return, an escape sequence or a
// bidi control in the proposed text would otherwise hide or reorder what
// the reviewer reads (tabs stay tabs, bytes that are not UTF-8 show as \xNN).
QString shown_line(std::string_view line) { return QString::fromStdString(visible_text(line_body(line))); }

// Runs of letters and digits, or single other characters.
std::vector<std::pair<int, int>> tokens_of(const QString& text) {
    // Spans are (start, length) and cover the text without gaps: "foo(x1)" gives (0,3), (3,1),
    // (4,2), (6,1).
    std::vector<std::pair<int, int>> spans;
    int i = 0;
    while (i < text.size()) {
        int j = i + 1;
        if (text[i].isLetterOrNumber() || text[i] == '_') {
            while (j < text.size() && (text[j].isLetterOrNumber() || text[j] == '_')) ++j;
        }
        spans.emplace_back(i, j - i);
        i = j;
    }
    return spans;
}

// The changed character spans of each side of a changed line pair.
std::pair<QVector<std::pair<int, int>>, QVector<std::pair<int, int>>> word_marks(const QString& a, const QString& b) {
    QVector<std::pair<int, int>> left, right;
    if (a.size() > MAX_MARKED_LINE || b.size() > MAX_MARKED_LINE) return {left, right};
    // Compares the lines word by word. For "a = 1" and "a = 2" only the last tokens differ, so
    // each side gets the span (4,1).
    const auto ta = tokens_of(a);
    const auto tb = tokens_of(b);
    std::vector<QString> wa, wb;
    for (const auto& [at, len] : ta) wa.push_back(a.mid(at, len));
    for (const auto& [at, len] : tb) wb.push_back(b.mid(at, len));
    dtl::Diff<QString, std::vector<QString>> diff(wa, wb);
    diff.compose();
    // Neighbouring spans become one, so a changed run is a single mark: (0,3) followed by (3,1) is
    // kept as (0,4).
    const auto add = [](QVector<std::pair<int, int>>& spans, std::pair<int, int> span) {
        if (!spans.isEmpty() && spans.back().first + spans.back().second == span.first) spans.back().second += span.second;
        else spans.push_back(span);
    };
    for (const auto& step : diff.getSes().getSequence()) {
        // dtl counts positions from 1, the token lists from 0. Deleted tokens exist only in the
        // old line, added ones only in the new.
        if (step.second.type == dtl::SES_DELETE) add(left, ta[static_cast<std::size_t>(step.second.beforeIdx - 1)]);
        else if (step.second.type == dtl::SES_ADD) add(right, tb[static_cast<std::size_t>(step.second.afterIdx - 1)]);
    }
    return {left, right};
}

}  // namespace

DiffTextView::DiffTextView(QWidget* parent) : QAbstractScrollArea(parent) {
    install_diff_text_accessibility();
    setObjectName("DiffText");
    setAccessibleName(tr("Diff"));
    setFocusPolicy(Qt::StrongFocus);
    // Not just looks: the sideways scroll range is worked out as characters times one width.
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // paintEvent() fills the whole viewport itself.
    viewport()->setAutoFillBackground(false);
}

void DiffTextView::show_review(ChangeReview* review, const QString& notice) {
    // An open edit belongs to the review shown until now, so it goes before review_ changes.
    cancel_edit();
    review_ = review;
    notice_ = notice;
    // -1 stands for no current hunk, with no review or one without hunks.
    current_hunk_ = review_ != nullptr && !review_->hunks().empty() ? 0 : -1;
    rebuild();
    // After rebuild(), which sets the range for the new rows.
    verticalScrollBar()->setValue(0);
    emit currentHunkChanged(current_hunk_);
}

void DiffTextView::set_side_by_side(bool on) {
    if (on == side_by_side_) return;
    cancel_edit();
    side_by_side_ = on;
    rebuild();
    // The same hunk starts at another row in the other mode, so the old scroll position no longer
    // fits it.
    if (current_hunk_ >= 0) ensure_row_visible(first_row_of_hunk(current_hunk_));
}

// Lays out the rows hunk by hunk: a gap for skipped lines, the header, leading context, changed
// lines, trailing context. Without a review there are no rows, and paintEvent() shows the notice.
void DiffTextView::rebuild() {
    text_changed();
    rows_.clear();
    header_rows_.clear();
    digits_ = 3;
    widest_ = 0;
    if (review_ == nullptr) {
        update_scroll_range();
        viewport()->update();
        return;
    }
    const auto& ops = review_->ops();
    const auto& hunks = review_->hunks();
    // Digits of the higher line count of the two texts, at least 3, so the number column fits
    // every line: 12000 lines need 5.
    digits_ = std::max<int>(3, QString::number(static_cast<qulonglong>(
                                                   std::max(review_->old_lines().size(), review_->new_lines().size())))
                                   .size());
    // An op indexes both texts from 0, while the shown numbers start at 1. The line is the same on
    // both sides, so its text is prepared once.
    const auto common_row = [this, &ops](std::size_t i) {
        Row row;
        row.kind = Kind::Context;
        row.left = {Kind::Context, static_cast<int>(ops[i].old_index + 1), shown_line(review_->old_lines()[ops[i].old_index])};
        row.right = {Kind::Context, static_cast<int>(ops[i].new_index + 1), row.left.text};
        rows_.push_back(std::move(row));
    };
    const auto gap_row = [this](std::size_t count) {
        Row row;
        row.kind = Kind::Gap;
        row.left.text = tr("\u22ef %n unchanged line(s)", nullptr, static_cast<int>(count));
        rows_.push_back(std::move(row));
    };
    std::size_t shown_to = 0;  // ops before this one are shown or summarised
    for (std::size_t h = 0; h < hunks.size(); ++h) {
        const ReviewHunk& hunk = hunks[h];
        // Context starts three ops before the hunk, but not before what is already shown, so close
        // hunks repeat no lines. With nothing shown and a hunk at op 10 it starts at 7, after a
        // gap of 7. The test before the subtraction keeps the unsigned value from wrapping below
        // zero.
        const std::size_t context_from =
            std::max(shown_to, hunk.op_begin >= CONTEXT ? hunk.op_begin - CONTEXT : std::size_t{0});
        if (context_from > shown_to) gap_row(context_from - shown_to);
        Row header;
        header.kind = Kind::Header;
        header.hunk = static_cast<int>(h);
        // Noted before the push, so the size is the header's own index; entry h belongs to hunk h.
        header_rows_.push_back(static_cast<int>(rows_.size()));
        rows_.push_back(std::move(header));
        for (std::size_t i = context_from; i < hunk.op_begin; ++i) common_row(i);

        std::vector<Side> removed, added;
        for (std::size_t k = hunk.old_begin; k < hunk.old_end; ++k) {
            removed.push_back({Kind::Removed, static_cast<int>(k + 1), shown_line(review_->old_lines()[k])});
        }
        const bool edited = review_->edit(h).has_value();
        const std::vector<std::string> new_side = review_->current_new_side(h);
        for (std::size_t k = 0; k < new_side.size(); ++k) {
            added.push_back({edited ? Kind::Edited : Kind::Added, static_cast<int>(hunk.new_begin + k + 1),
                             shown_line(new_side[k])});
        }
        if (side_by_side_) {
            // Lines are paired by position. With two removed and three added there are three rows,
            // the last with nothing on its left.
            for (std::size_t k = 0; k < std::max(removed.size(), added.size()); ++k) {
                Row row;
                row.kind = k < added.size() ? added[k].kind : Kind::Removed;
                row.hunk = static_cast<int>(h);
                if (k < removed.size()) row.left = removed[k];
                if (k < added.size()) row.right = added[k];
                rows_.push_back(std::move(row));
            }
        } else {
            // Unified rows list all removed lines and then all added ones; `partner` links the
            // k-th of each for the word marks. With `first` 10, two removed and three added, rows
            // 10 and 12 are partners, as are 11 and 13, and row 14 has none.
            const std::size_t first = rows_.size();
            for (Side& side : removed) {
                Row row;
                row.kind = Kind::Removed;
                row.hunk = static_cast<int>(h);
                row.left = std::move(side);
                rows_.push_back(std::move(row));
            }
            for (std::size_t k = 0; k < added.size(); ++k) {
                Row row;
                row.kind = added[k].kind;
                row.hunk = static_cast<int>(h);
                row.right = std::move(added[k]);
                if (k < removed.size()) {
                    row.partner = static_cast<int>(first + k);
                    // The added row is not pushed yet, so the size is the index it will get.
                    rows_[first + k].partner = static_cast<int>(rows_.size());
                }
                rows_.push_back(std::move(row));
            }
        }
        const std::size_t next_begin = h + 1 < hunks.size() ? hunks[h + 1].op_begin : ops.size();
        // Stops at the next hunk. If this one ends at op 20 and the next begins at 22, two lines
        // are shown, shown_to is 22 and no gap row follows.
        const std::size_t context_to = std::min(next_begin, hunk.op_end + CONTEXT);
        for (std::size_t i = hunk.op_end; i < context_to; ++i) common_row(i);
        shown_to = context_to;
    }
    // The unchanged lines after the last hunk, or the whole text if there are no hunks.
    if (shown_to < ops.size()) gap_row(ops.size() - shown_to);
    // The font has one width for every character: the longest line in
    // characters is the widest (a tab counted as the eight it may take).
    const auto width_of = [](const Side& side) {
        return static_cast<int>(side.text.size() + side.text.count(QLatin1Char('\t')) * 7);
    };
    for (const Row& row : rows_) {
        // Headers and gaps are left out, as they are painted without the sideways shift.
        if (row.kind != Kind::Header && row.kind != Kind::Gap) widest_ = std::max({widest_, width_of(row.left), width_of(row.right)});
    }
    update_scroll_range();
    viewport()->update();
}

// One pixel above the text and one below it; draw_text() starts at y + 1.
int DiffTextView::row_height() const { return fontMetrics().height() + 2; }

// The room left for text, by the same sums as in paintEvent(), which must change along with it.
// With digits 8 wide, three of them and a viewport of 800, a number column takes 32 and the sign
// 16: unified leaves 800 - 64 - 16 = 720, side by side 400 - 1 - 32 - 16 = 351.
int DiffTextView::text_width() const {
    const int cw = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int number_w = cw * digits_ + 8;
    // Unified rows show both numbers before one text; side by side, each
    // half shows one number before its text.
    return side_by_side_ ? viewport()->width() / 2 - 1 - number_w - cw * 2 : viewport()->width() - number_w * 2 - cw * 2;
}

void DiffTextView::update_scroll_range() {
    // At least 1, also for a viewport lower than one row.
    const int visible = std::max(1, viewport()->height() / row_height());
    // The vertical bar counts rows, the horizontal one pixels. 100 rows with 20 visible give 0 to
    // 81, so the end can scroll one row clear of the bottom edge.
    verticalScrollBar()->setRange(0, std::max(0, row_count() - visible + 1));
    verticalScrollBar()->setPageStep(visible);
    verticalScrollBar()->setSingleStep(1);
    // Long lines scroll sideways, both sides together.
    const int cw = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // A narrow viewport can make text_width() negative.
    const int room = std::max(1, text_width());
    // One character more than the longest line: 100 characters of width 8 in a room of 720 give
    // 808 - 720 = 88.
    horizontalScrollBar()->setRange(0, std::max(0, widest_ * cw + cw - room));
    horizontalScrollBar()->setPageStep(room);
    horizontalScrollBar()->setSingleStep(cw * 4);
}

void DiffTextView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Before layout_editor(), which may scroll and needs the new range for it.
    update_scroll_range();
    layout_editor();
}

void DiffTextView::scrollContentsBy(int, int) {
    // The hunk editor moves with its hunk.
    if (editor_ != nullptr) {
        // One row below the header, which stays readable. The place is worked out from the scroll
        // value, not from the distance moved, so errors cannot add up.
        const int y = (first_row_of_hunk(editing_hunk_) + 1 - verticalScrollBar()->value()) * row_height();
        editor_->move(editor_->x(), y);
    }
    viewport()->update();
}

int DiffTextView::row_at(int y) const {
    const int row = verticalScrollBar()->value() + y / row_height();
    // -1 for the empty space below the last row.
    return row >= 0 && row < row_count() ? row : -1;
}

int DiffTextView::first_row_of_hunk(int hunk) const {
    return hunk >= 0 && hunk < static_cast<int>(header_rows_.size()) ? header_rows_[static_cast<std::size_t>(hunk)] : 0;
}

void DiffTextView::ensure_row_visible(int row) {
    QScrollBar* bar = verticalScrollBar();
    const int visible = std::max(1, viewport()->height() / row_height());
    // A row already in view does not move the text. From value 0 with 20 visible, row 18 stays
    // put, while row 19 counts as too low and scrolls to 17, leaving two rows above it.
    if (row < bar->value() || row >= bar->value() + visible - 1) bar->setValue(std::max(0, row - 2));
}

// Compares words when a row is first painted and keeps the result in the row, so lines never
// scrolled to cost nothing. rebuild() makes new rows and thereby drops the results, which is
// needed as they depend on the mode. `right` matters only side by side.
const QVector<std::pair<int, int>>& DiffTextView::marks_for(const Row& row, bool right) const {
    // Static, because the function returns a reference.
    static const QVector<std::pair<int, int>> none;
    if (!row.marks) {
        if (side_by_side_) {
            // A removed line is also marked against an edited one, though the edited side itself
            // is painted without marks.
            if (row.left.kind == Kind::Removed && (row.right.kind == Kind::Added || row.right.kind == Kind::Edited)) {
                row.marks = word_marks(row.left.text, row.right.text);
            } else {
                row.marks.emplace();
            }
        } else if (row.partner >= 0) {
            const Row& other = rows_[static_cast<std::size_t>(row.partner)];
            const bool is_left = row.kind == Kind::Removed;
            // Old text goes first whichever row asks, so `first` always holds the spans of the
            // removed line.
            auto both = is_left ? word_marks(row.left.text, other.right.text) : word_marks(other.left.text, row.right.text);
            row.marks = both;
        } else {
            row.marks.emplace();
        }
    }
    if (side_by_side_) return right ? row.marks->second : row.marks->first;
    if (row.partner < 0) return none;
    return row.kind == Kind::Removed ? row.marks->first : row.marks->second;
}

void DiffTextView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), CANVAS);
    p.setFont(font());
    const QFontMetrics fm = fontMetrics();
    const int h = row_height();
    const int cw = fm.horizontalAdvance(QLatin1Char('0'));
    if (review_ == nullptr) {
        p.setPen(MUTED);
        p.drawText(viewport()->rect().adjusted(12, 12, -12, -12), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   notice_.isEmpty() ? tr("No changes to show.") : notice_);
        return;
    }
    if (rows_.empty()) {
        p.setPen(MUTED);
        p.drawText(12, fm.ascent() + 12, tr("No differences."));
        return;
    }
    const int number_w = cw * digits_ + 8;
    const int width = viewport()->width();
    // In pixels, and used by both sides, so they scroll together.
    const int shift = horizontalScrollBar()->value();
    const auto draw_text = [&](int x, int y, int w, const QString& text, const QVector<std::pair<int, int>>& marks,
                               const QColor& mark, bool dim) {
        p.save();
        // Shifted text begins left of its column; the clip keeps it off the line numbers and the
        // other side.
        p.setClipRect(x, y, w, h);
        const int from = x - shift;
        for (const auto& [at, len] : marks) {
            // Marks are placed by measuring the text before them, from the same shifted start as
            // the text.
            const int mx = from + fm.horizontalAdvance(text.left(at));
            p.fillRect(mx, y + 1, fm.horizontalAdvance(text.mid(at, len)), h - 2, mark);
        }
        p.setPen(dim ? MUTED : TEXT);
        p.drawText(from, y + 1 + fm.ascent(), text);
        p.restore();
    };
    const auto background = [](Kind kind) {
        switch (kind) {
            case Kind::Removed: return REMOVED_BG;
            case Kind::Added: return ADDED_BG;
            case Kind::Edited: return EDITED_BG;
            default: return CANVAS;
        }
    };
    const auto sign = [](Kind kind) {
        switch (kind) {
            case Kind::Removed: return QStringLiteral("-");
            case Kind::Added: return QStringLiteral("+");
            case Kind::Edited: return QStringLiteral("\u270e");
            default: return QStringLiteral(" ");
        }
    };
    // One side of a row: number, sign and text in [x, x + w).
    const auto draw_side = [&](int x, int y, int w, const Side& side, const Row& row, bool right, bool dim) {
        // The shorter side of a hunk, where there is no line to show.
        if (side.kind == Kind::Empty) {
            p.fillRect(x, y, w, h, QColor("#0a0f1b"));
            return;
        }
        // A rejected hunk loses its colours and marks and has muted text, but stays readable.
        p.fillRect(x, y, w, h, dim ? CANVAS : background(side.kind));
        p.setPen(MUTED);
        if (side.number > 0) p.drawText(QRect(x, y, number_w - 4, h), Qt::AlignRight | Qt::AlignVCenter, QString::number(side.number));
        p.drawText(QRect(x + number_w, y, cw * 2, h), Qt::AlignCenter, sign(side.kind));
        const QColor mark = side.kind == Kind::Removed ? REMOVED_MARK : ADDED_MARK;
        draw_text(x + number_w + cw * 2, y, w - number_w - cw * 2, side.text,
                  dim || side.kind == Kind::Edited ? QVector<std::pair<int, int>>{} : marks_for(row, right), mark, dim);
    };
    const int first = verticalScrollBar()->value();
    // One row more for a part of a row at the bottom edge, and one to spare.
    const int last = std::min(row_count(), first + viewport()->height() / h + 2);
    for (int r = first; r < last; ++r) {
        const Row& row = rows_[static_cast<std::size_t>(r)];
        const int y = (r - first) * h;
        // Rows outside the hunks count as taken, so context is not dimmed.
        const bool taken = row.hunk < 0 || review_->is_accepted(static_cast<std::size_t>(row.hunk));
        if (row.kind == Kind::Header) {
            p.fillRect(0, y, width, h, HEADER_BG);
            p.setPen(taken ? ACCENT : MUTED);
            p.drawText(QRect(8, y, width - 16, h), Qt::AlignLeft | Qt::AlignVCenter, header_text(row));
        } else if (row.kind == Kind::Gap) {
            p.setPen(MUTED);
            p.drawText(QRect(8, y, width - 16, h), Qt::AlignLeft | Qt::AlignVCenter, row.left.text);
        } else if (side_by_side_) {
            const int half = width / 2;
            draw_side(0, y, half - 1, row.left, row, false, !taken);
            draw_side(half + 1, y, width - half - 1, row.right, row, true, !taken);
            p.fillRect(half - 1, y, 2, h, LINE);
        } else {
            // Unified: both numbers, then one text.
            const Side& side = row.kind == Kind::Removed ? row.left : row.right;
            p.fillRect(0, y, width, h, taken ? background(row.kind) : CANVAS);
            p.setPen(MUTED);
            // The first column holds the old number, the second the new one; a context row shows
            // both.
            if (row.left.number > 0 && row.kind != Kind::Added && row.kind != Kind::Edited) {
                p.drawText(QRect(0, y, number_w - 4, h), Qt::AlignRight | Qt::AlignVCenter, QString::number(row.left.number));
            }
            if (row.right.number > 0) {
                p.drawText(QRect(number_w, y, number_w - 4, h), Qt::AlignRight | Qt::AlignVCenter, QString::number(row.right.number));
            }
            p.drawText(QRect(number_w * 2, y, cw * 2, h), Qt::AlignCenter, sign(row.kind));
            const QColor mark = row.kind == Kind::Removed ? REMOVED_MARK : ADDED_MARK;
            draw_text(number_w * 2 + cw * 2, y, width - number_w * 2 - cw * 2, side.text,
                      !taken || row.kind == Kind::Edited ? QVector<std::pair<int, int>>{} : marks_for(row, row.kind != Kind::Removed),
                      mark, !taken);
        }
        // Painted last, over the row's own background; the header belongs to its hunk and gets the
        // bar too.
        if (row.hunk >= 0 && row.hunk == current_hunk_) p.fillRect(0, y, 3, h, ACCENT);
    }
    if (hasFocus()) {
        p.setPen(ACCENT);
        // One pixel less each way, as drawRect() draws its right and bottom edges just outside the
        // given size.
        p.drawRect(viewport()->rect().adjusted(0, 0, -1, -1));
    }
}

// Used for painting and for the accessible text, so both say the same. The row must be a header,
// as its hunk is used as an index unchecked.
QString DiffTextView::header_text(const Row& row) const {
    const auto hunk = static_cast<std::size_t>(row.hunk);
    const bool taken = review_->is_accepted(hunk);
    const ReviewHunk& rh = review_->hunks()[hunk];
    // Changes already on disk have no verdict to show.
    if (!reviewable_) {
        return QStringLiteral("Hunk %1 of %2   \u2212%3 +%4")
            .arg(row.hunk + 1)
            .arg(review_->hunks().size())
            .arg(rh.old_end - rh.old_begin)
            .arg(review_->current_new_side(hunk).size());
    }
    // Rejected comes first: an edited hunk that is then rejected reads as rejected.
    const QString state = !taken ? tr("rejected") : review_->edit(hunk) ? tr("edited") : tr("taken");
    return QStringLiteral("%1  Hunk %2 of %3   \u2212%4 +%5   %6")
        .arg(taken ? QStringLiteral("\u2611") : QStringLiteral("\u2610"))
        .arg(row.hunk + 1)
        .arg(review_->hunks().size())
        .arg(rh.old_end - rh.old_begin)
        .arg(review_->current_new_side(hunk).size())
        .arg(state);
}

// Builds the text on demand and keeps it until text_changed() marks it stale. row_offsets_ is
// filled along with it and holds where each row starts, in rising order.
const QString& DiffTextView::accessible_text() const {
    if (!text_stale_) return accessible_text_;
    text_stale_ = false;
    accessible_text_.clear();
    row_offsets_.clear();
    if (review_ == nullptr) {
        accessible_text_ = notice_.isEmpty() ? tr("No changes to show.") : notice_;
        return accessible_text_;
    }
    if (rows_.empty()) accessible_text_ = tr("No differences.");
    const auto side_line = [](const Side& side) {
        // An edited line reads as an added one, with a plus.
        const QString sign = side.kind == Kind::Removed ? QStringLiteral("- ")
                             : side.kind == Kind::Context ? QStringLiteral("  ")
                                                          : QStringLiteral("+ ");
        return sign + side.text + QLatin1Char('\n');
    };
    for (const Row& row : rows_) {
        row_offsets_.push_back(static_cast<int>(accessible_text_.size()));
        // Past the limit no text is added, but the loop goes on so that each row still has an
        // offset. The row that crossed the limit is cut below.
        if (accessible_text_.size() > ACCESSIBLE_TEXT_LIMIT) continue;
        if (row.kind == Kind::Header) {
            accessible_text_ += header_text(row) + QLatin1Char('\n');
        } else if (row.kind == Kind::Gap) {
            accessible_text_ += row.left.text + QLatin1Char('\n');
        } else if (row.kind == Kind::Context) {
            accessible_text_ += side_line(row.left);
        } else {
            // A changed row: its removed side, then its added one (side by
            // side a row holds both).
            if (row.left.kind != Kind::Empty) accessible_text_ += side_line(row.left);
            if (row.right.kind != Kind::Empty) accessible_text_ += side_line(row.right);
        }
    }
    accessible_text_.truncate(ACCESSIBLE_TEXT_LIMIT);
    return accessible_text_;
}

int DiffTextView::accessible_cursor() const {
    // Called for its side effect: it brings row_offsets_ up to date.
    accessible_text();
    const int row = current_hunk_ >= 0 ? first_row_of_hunk(current_hunk_) : 0;
    // Without a review or rows there are no offsets, and the answer is 0.
    return row < static_cast<int>(row_offsets_.size()) ? row_offsets_[static_cast<std::size_t>(row)] : 0;
}

void DiffTextView::scroll_to_text_offset(int offset) {
    accessible_text();
    // Finds the first row that starts after the offset; the one before it holds the offset. With
    // starts 0, 20 and 45, offset 30 finds index 2 and so row 1. Without rows, or for a negative
    // offset, nothing scrolls.
    const auto after = std::upper_bound(row_offsets_.begin(), row_offsets_.end(), offset);
    if (after != row_offsets_.begin()) ensure_row_visible(static_cast<int>(after - row_offsets_.begin()) - 1);
}

void DiffTextView::text_changed() {
    // The text itself is built at the next read, so several changes in a row cost one build.
    text_stale_ = true;
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::TextUpdated);
        QAccessible::updateAccessibility(&event);
    }
}

void DiffTextView::go_to_hunk(int hunk) {
    // Numbers out of range are ignored, so next_hunk() and previous_hunk() need no checks and stay
    // put at either end.
    if (review_ == nullptr || hunk < 0 || hunk >= static_cast<int>(review_->hunks().size())) return;
    // Set before the cursor event below, whose position comes from current_hunk_.
    current_hunk_ = hunk;
    ensure_row_visible(first_row_of_hunk(hunk));
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, accessible_cursor());
        QAccessible::updateAccessibility(&moved);
    }
    emit currentHunkChanged(hunk);
}

void DiffTextView::next_hunk() { go_to_hunk(current_hunk_ + 1); }
void DiffTextView::previous_hunk() { go_to_hunk(current_hunk_ - 1); }

void DiffTextView::set_reviewable(bool on) {
    reviewable_ = on;
    viewport()->update();
}

void DiffTextView::toggle_current_hunk() {
    if (review_ == nullptr || current_hunk_ < 0 || !reviewable_) return;
    const auto hunk = static_cast<std::size_t>(current_hunk_);
    // The rows stay as they are, since a verdict changes only colours and the header, so no
    // rebuild is needed.
    review_->set_accepted(hunk, !review_->is_accepted(hunk));
    text_changed();  // the header says taken or rejected
    viewport()->update();
    emit reviewChanged();
}

void DiffTextView::edit_current_hunk() {
    // One editor at a time; a second call leaves the open one and its text alone.
    if (review_ == nullptr || current_hunk_ < 0 || editor_ != nullptr || !reviewable_) return;
    // Kept apart from current_hunk_, which can move on to another hunk while the editor is open.
    editing_hunk_ = current_hunk_;
    QStringList lines;
    for (const std::string& line : review_->current_new_side(static_cast<std::size_t>(editing_hunk_))) {
        lines << to_qstring(line);
    }
    // A child of the viewport, so its position is in the same coordinates as the rows.
    editor_ = new QPlainTextEdit(viewport());
    editor_->setObjectName("HunkEditor");
    editor_->setAccessibleName(tr("Edit hunk %1").arg(editing_hunk_ + 1));
    editor_->setAccessibleDescription(tr("Ctrl+Enter keeps the edit, Escape drops it"));
    editor_->setFont(font());
    editor_->setPlainText(lines.join('\n'));
    editor_->installEventFilter(this);
    layout_editor();
    editor_->show();
    editor_->setFocus();
}

void DiffTextView::layout_editor() {
    if (editor_ == nullptr) return;
    const int header = first_row_of_hunk(editing_hunk_);
    // Scrolls first, because y below is taken from the scroll value.
    ensure_row_visible(header);
    // One line more than the text has, and at least three: a single line at a row height of 18
    // gives 3 * 18 + 10 = 64 pixels, less if the viewport ends sooner.
    const int lines = std::max(3, editor_->document()->blockCount() + 1);
    const int y = (header + 1 - verticalScrollBar()->value()) * row_height();
    // Side by side the editor covers the right half, so the old lines stay visible next to it.
    const int x = side_by_side_ ? viewport()->width() / 2 : 24;
    editor_->setGeometry(x, y, viewport()->width() - x - 4, std::min(viewport()->height() - y, lines * row_height() + 10));
}

void DiffTextView::commit_edit() {
    if (editor_ == nullptr) return;
    const QString text = editor_->toPlainText();
    std::vector<std::string> lines;
    // Empty text means no lines at all, so the hunk only removes. split() would give one empty
    // line instead.
    if (!text.isEmpty()) {
        for (const QString& line : text.split('\n')) lines.push_back(line.toStdString());
    }
    // Before cancel_edit(), which resets editing_hunk_ to -1.
    review_->set_edit(static_cast<std::size_t>(editing_hunk_), lines);
    cancel_edit();
    rebuild();
    emit reviewChanged();
}

void DiffTextView::cancel_edit() {
    if (editor_ == nullptr) return;
    QPlainTextEdit* editor = editor_;
    // Cleared before the rest, so events caused by hiding the editor or moving the focus find none
    // open.
    editor_ = nullptr;
    editing_hunk_ = -1;
    editor->removeEventFilter(this);
    editor->hide();
    // Deleted later, since the call can come from eventFilter() while the editor's own key event
    // is being delivered.
    editor->deleteLater();
    setFocus();
}

bool DiffTextView::eventFilter(QObject* watched, QEvent* event) {
    const bool press = event->type() == QEvent::KeyPress;
    // Qt sends a ShortcutOverride ahead of the key press. Accepting it makes the key arrive as an
    // ordinary press, which this filter then acts on.
    if (watched == editor_ && (press || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool keep =
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier);
        const bool drop = key->key() == Qt::Key_Escape;
        if (keep || drop) {
            // Claimed from the window's shortcuts (Ctrl+Enter approves there).
            if (!press) {
                key->accept();
                return true;
            }
            keep ? commit_edit() : cancel_edit();
            // Handled here, so the editor gets neither the line break nor the Escape.
            return true;
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

void DiffTextView::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    switch (event->key()) {
        case Qt::Key_N: next_hunk(); return;
        case Qt::Key_P: previous_hunk(); return;
        case Qt::Key_F7: shift ? previous_hunk() : next_hunk(); return;
        case Qt::Key_Space: toggle_current_hunk(); return;
        case Qt::Key_E:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // With Ctrl held the key goes on to the base class instead of opening the editor.
            if (event->modifiers() & Qt::ControlModifier) break;
            edit_current_hunk();
            return;
        // The scroll bar keeps values within its range, so none of these moves checks the ends.
        case Qt::Key_Up: bar->setValue(bar->value() - 1); return;
        case Qt::Key_Down: bar->setValue(bar->value() + 1); return;
        case Qt::Key_PageUp: bar->setValue(bar->value() - bar->pageStep()); return;
        case Qt::Key_PageDown: bar->setValue(bar->value() + bar->pageStep()); return;
        case Qt::Key_Home: bar->setValue(0); return;
        case Qt::Key_End: bar->setValue(bar->maximum()); return;
        default: break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void DiffTextView::mousePressEvent(QMouseEvent* event) {
    setFocus();
    const int r = row_at(static_cast<int>(event->position().y()));
    if (r < 0) return;
    const Row& row = rows_[static_cast<std::size_t>(r)];
    // A press on context or a gap takes the focus but keeps the current hunk.
    if (row.hunk < 0) return;
    go_to_hunk(row.hunk);
    // A press on a changed line only selects its hunk; on the header it also takes or rejects it.
    if (row.kind == Kind::Header) toggle_current_hunk();
}

void DiffTextView::mouseDoubleClickEvent(QMouseEvent* event) {
    const int r = row_at(static_cast<int>(event->position().y()));
    // Headers are left out: the first press of the double click has already switched the verdict.
    if (r < 0 || rows_[static_cast<std::size_t>(r)].hunk < 0 || rows_[static_cast<std::size_t>(r)].kind == Kind::Header) return;
    go_to_hunk(rows_[static_cast<std::size_t>(r)].hunk);
    edit_current_hunk();
}

}  // namespace brenvik
