/*
 * Builds the modal approval question from an ApprovalRequest and turns the button pressed into an
 * ApprovalAnswer. The constructor adds the optional parts (sandbox and network notes, changed
 * files, prefix choice, "always" button) only when the request calls for them, so their pointers
 * stay null otherwise. Each answer button goes through finish(), which stores the answer before it
 * closes the dialog. fit_to_screen() sizes the text fields and then the box; it runs at
 * construction, on show and whenever the changes are shown or hidden.
 */
#include "ui/approval_dialog.h"

#include "agent/change_review.h"
#include "ui/widget_helpers.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextOption>
#include <QVBoxLayout>

#include <algorithm>

namespace brenvik {

namespace {

constexpr int PREFERRED_WIDTH = 720;

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped_label(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setWordWrap(true);
    return label;
}

QPlainTextEdit* plain_view(const QString& text, const QString& name, QWidget* parent) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    // Tab leaves the field, so the keyboard can get from the text to the buttons.
    view->setTabChangesFocus(true);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks inside a word when it must, so that a long argument without spaces still shows whole
    // at the field's width.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setPlainText(text);
    view->setAccessibleName(name);
    return view;
}

QPushButton* button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setAccessibleName(text);
    // With autoDefault off, Enter on a focused button does not press it but goes to the dialog's
    // default button, which is Deny. Space still presses the focused one.
    b->setAutoDefault(false);
    return b;
}

QString always_text(const ApprovalAction& action) {
    // The constructor calls this only when the action has a cover, so the fallback to COMMAND is
    // just a default. COMMAND and PREFIX share their wording because this button allows the exact
    // text; a prefix is allowed through its own button.
    switch (action.cover().value_or(AllowCover::COMMAND)) {
        case AllowCover::COMMAND:
        case AllowCover::PREFIX:
            return action.tool == "install_dependency" ? QStringLiteral("Always allow this exact install")
                                                       : QStringLiteral("Always allow this exact command");
        case AllowCover::PATH:
            return action.tool == "read_file" ? QStringLiteral("Always allow reading this file")
                                              : QStringLiteral("Always allow deleting this file");
        case AllowCover::EDITS:
            return QStringLiteral("Always allow edits in this project");
        case AllowCover::COMMITS:
            return QStringLiteral("Always allow commits in this project");
        case AllowCover::TOOL:
            return QStringLiteral("Always allow `") + visible_line(qs(action.tool)) + QStringLiteral("`");
    }
    return QStringLiteral("Always allow");
}

// Long prefixes are cut in the middle on the button; the tooltip has them whole.
QString prefix_text(const std::string& prefix) {
    QString shown = visible_line(qs(prefix));
    // 40 characters, the ellipsis and the last 19 make exactly 60, so a cut prefix is never longer
    // than the longest uncut one.
    if (shown.size() > 60) shown = shown.left(40) + QStringLiteral("\u2026") + shown.right(19);
    return QStringLiteral("Always allow commands starting with `") + shown + QStringLiteral("`");
}

// The unified diff of each changed file; larger ones come without their
// texts and are only named.
std::string changes_text(const std::vector<FileDiff>& changes) {
    std::string text;
    for (const FileDiff& change : changes) {
        // Two empty texts mean that the content was left out, unless the file is new or deleted:
        // an empty file that was just created has no text either and still goes through
        // unified_diff().
        const bool named_only = change.old_text.empty() && change.new_text.empty() && !change.is_new && !change.is_delete;
        if (named_only || change.old_text.size() + change.new_text.size() > MAX_SHOWN_CHANGE_BYTES) {
            text += "--- " + change.path + ": too large to show here\n";
            continue;
        }
        text += unified_diff(change.old_text, change.new_text, "a/" + change.path, "b/" + change.path);
    }
    return text;
}

// The height of a view showing `text` at the width it will have, between
// two lines and `max_lines`.
int view_height(const QPlainTextEdit* view, const QString& text, int width, int max_lines) {
    const QFontMetrics metrics(view->font());
    // Estimates the wrapping from the width of an "m", which is exact only for a fixed-width font.
    // At width 720 with an 8 pixel "m" there are (720 - 24) / 8 = 87 columns.
    const int columns = std::max(20, (width - 24) / std::max(1, metrics.horizontalAdvance(QLatin1Char('m'))));
    int lines = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // Rounds up to whole rows: at 87 columns a line of 200 characters takes (200 + 86) / 87 =
        // 3. An empty line gives 0 and is raised to 1.
        lines += std::max(1, static_cast<int>((line.size() + columns - 1) / columns));
        // The result is capped at max_lines anyway, so the rest of a very long text need not be
        // measured.
        if (lines >= max_lines) break;
    }
    lines = std::clamp(lines, 2, std::max(2, max_lines));
    const int frame = 2 * view->frameWidth() + static_cast<int>(2 * view->document()->documentMargin());
    return lines * metrics.lineSpacing() + frame + 2;
}

}  // namespace

QString ApprovalDialog::length_text(const QString& text) {
    const QLocale english(QLocale::English);
    // Counts code points, not UTF-16 units, so that a character outside the basic plane, such as
    // an emoji, counts once.
    const auto characters = static_cast<qlonglong>(text.toUcs4().size());
    // A line break always opens another line: "a\nb" is 3 characters and 2 lines, "a\n" is 2
    // characters and also 2 lines. Empty text has 0 of both.
    const auto lines = static_cast<qlonglong>(text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1);
    return english.toString(characters) + (characters == 1 ? QStringLiteral(" character, ") : QStringLiteral(" characters, ")) +
           english.toString(lines) + (lines == 1 ? QStringLiteral(" line") : QStringLiteral(" lines"));
}

ApprovalDialog::ApprovalDialog(const ApprovalRequest& request, QWidget* parent)
    : QDialog(parent), request_(request) {
    // Refers to the dialog's own copy of the request, which the click handlers and finish() read
    // long after the constructor has returned.
    const ApprovalAction& action = request_.action;
    const QString text = qs(action.text);
    setWindowTitle(QStringLiteral("Approval required"));
    setAccessibleName(QStringLiteral("Approval required"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(this);
    const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(icon_size, icon_size));
    head->addWidget(icon, 0, Qt::AlignTop);
    head->addWidget(wrapped_label(QStringLiteral("Brenvik wants to run this command / action:"), this), 1);
    layout->addLayout(head);

    action_view_ = plain_view(visible(text), QStringLiteral("Command or action"), this);
    layout->addWidget(action_view_);
    // Measures the original text, not the one in the field, so that hidden characters written out
    // there do not raise the count.
    length_label_ = wrapped_label(length_text(text), this);
    // The count sits beside the category on one row and must not be folded into several lines.
    length_label_->setWordWrap(false);
    category_label_ = wrapped_label(QStringLiteral("Category: ") + visible_line(qs(action.category)), this);
    auto* facts = new QHBoxLayout;
    facts->addWidget(category_label_, 1);
    facts->addWidget(length_label_, 0, Qt::AlignRight);
    layout->addLayout(facts);

    if (const std::optional<Confinement>& confinement = action.confinement) {
        if (confinement->grant.asks_network) {
            network_label_ = wrapped_label(QString::fromUtf8(NEEDS_NETWORK_TEXT), this);
            network_label_->setObjectName(QStringLiteral("ApprovalNetwork"));
            layout->addWidget(network_label_);
        }
        sandbox_label_ = wrapped_label(visible_line(qs(confinement->label())), this);
        // Unconfined for want of a working sandbox: the warning stands out.
        sandbox_label_->setObjectName(confinement->warns() ? QStringLiteral("ApprovalUnconfined")
                                                           : QStringLiteral("ApprovalSandbox"));
        layout->addWidget(sandbox_label_);
    }

    if (!request_.changed.empty()) {
        QStringList names;
        for (const FileDiff& change : request_.changed) names << visible_line(qs(change.path));
        changed_label_ = wrapped_label(QStringLiteral("This turn changed: ") + names.join(QStringLiteral(", ")), this);
        changes_button_ = button(QStringLiteral("Show the changes"), this);
        changes_view_ = plain_view(QString(), QStringLiteral("Changes made in this turn"), this);
        // Undoes the wrapping set by plain_view(): diff lines stay whole and scroll sideways,
        // which keeps the +/- column readable.
        changes_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        changes_view_->hide();
        auto* changed = new QHBoxLayout;
        changed->addWidget(changed_label_, 1);
        changed->addWidget(changes_button_, 0, Qt::AlignTop);
        layout->addLayout(changed);
        layout->addWidget(changes_view_);
        connect(changes_button_, &QPushButton::clicked, this, [this] {
            // The diffs are worked out on the first click only, so a request whose changes nobody
            // opens costs nothing. Later clicks reuse the text.
            if (changes_view_->document()->isEmpty()) {
                changes_view_->setPlainText(visible(qs(changes_text(request_.changed))));
            }
            const bool show = !changes_view_->isVisible();
            changes_view_->setVisible(show);
            changes_button_->setText(show ? QStringLiteral("Hide the changes") : QStringLiteral("Show the changes"));
            fit_to_screen();
        });
    }

    const std::optional<AllowCover> cover = action.cover();
    layout->addWidget(wrapped_label(cover ? QStringLiteral("Approve once, deny, or always allow it in this project.")
                                        : QStringLiteral("Approve once or deny."),
                                  this));

    const std::vector<std::string> prefixes = action.prefixes();
    if (!prefixes.empty()) {
        auto* row = new QHBoxLayout;
        prefix_ = button(prefix_text(prefixes.front()), this);
        prefix_->setToolTip(plain_tooltip(qs(prefixes.front())));
        row->addWidget(prefix_, 1);
        if (prefixes.size() > 1) {
            prefix_choice_ = new QComboBox(this);
            prefix_choice_->setAccessibleName(QStringLiteral("Command prefix to allow"));
            prefix_choice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            prefix_choice_->setMinimumContentsLength(16);
            // The item shows the prefix made visible, while its data holds the real one. Only the
            // data may go into the answer, as the two can differ.
            for (const std::string& prefix : prefixes) prefix_choice_->addItem(visible_line(qs(prefix)), qs(prefix));
            row->addWidget(prefix_choice_);
            // Connected after the items are added, so filling the box does not fire it. The first
            // item is then current, which matches the button made from prefixes.front().
            connect(prefix_choice_, &QComboBox::currentIndexChanged, this, [this] {
                const QString chosen = prefix_choice_->currentData().toString();
                prefix_->setText(prefix_text(chosen.toStdString()));
                prefix_->setAccessibleName(prefix_->text());
                prefix_->setToolTip(plain_tooltip(chosen));
            });
        }
        layout->addLayout(row);
        connect(prefix_, &QPushButton::clicked, this, [this] { finish(ApprovalDecision::ALWAYS_ALLOW, true); });
    }

    auto* buttons = new QHBoxLayout;
    approve_ = button(QStringLiteral("Approve once"), this);
    buttons->addWidget(approve_);
    if (cover) {
        always_ = button(always_text(action), this);
        buttons->addWidget(always_);
        connect(always_, &QPushButton::clicked, this, [this] { finish(ApprovalDecision::ALWAYS_ALLOW, false); });
    }
    buttons->addStretch(1);
    deny_ = button(QStringLiteral("Deny"), this);
    deny_->setDefault(true);
    buttons->addWidget(deny_);
    layout->addLayout(buttons);
    connect(approve_, &QPushButton::clicked, this, [this] { finish(ApprovalDecision::APPROVE_ONCE, false); });
    connect(deny_, &QPushButton::clicked, this, [this] { finish(ApprovalDecision::DENY, false); });

    deny_->setFocus();
    fit_to_screen();
}

// Escape and the window's close button do not come through here, so they leave answer_ as it was
// default-constructed. The answer has to be complete before accept() or reject(), since those end
// exec() and the caller reads it next.
void ApprovalDialog::finish(ApprovalDecision decision, bool with_prefix) {
    answer_ = ApprovalAnswer{};
    answer_.decision = decision;
    if (with_prefix) {
        const std::vector<std::string> prefixes = request_.action.prefixes();
        // The combo box exists only for two or more prefixes; with one, the front is the choice.
        // The list cannot be empty here, because the prefix button is created only when there is a
        // prefix.
        answer_.prefix = prefix_choice_ != nullptr ? prefix_choice_->currentData().toString().toStdString()
                                                   : prefixes.front();
    }
    if (decision == ApprovalDecision::DENY) {
        reject();
    } else {
        accept();
    }
}

void ApprovalDialog::showEvent(QShowEvent* event) {
    // Fits again because the dialog may by now be on another screen than the one assumed in the
    // constructor.
    fit_to_screen();
    QDialog::showEvent(event);
    deny_->setFocus();
}

// However long the action, the box stays on the screen: the fields scroll,
// the buttons stay in view.
void ApprovalDialog::fit_to_screen() {
    const QScreen* shown_on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // The margins leave room for the window frame. Without any screen the fallback is what 800 by
    // 600 would give: 800 - 24 = 776 and 600 - 48 = 552.
    const QSize room = shown_on != nullptr ? shown_on->availableGeometry().size() - QSize(24, 48) : QSize(776, 552);
    const int width = std::min(PREFERRED_WIDTH, room.width());
    const int line = QFontMetrics(action_view_->font()).lineSpacing();
    // What is left for the fields once labels and buttons have their room.
    const int fields = std::max(4 * line, room.height() - 260 - (changed_label_ != nullptr ? 40 : 0));
    // isVisibleTo() asks whether the view would show once the dialog does; isVisible() would be
    // false for as long as the dialog itself is hidden.
    const bool changes_shown = changes_view_ != nullptr && changes_view_->isVisibleTo(this);
    // An open changes view takes half the space: of 252 pixels with 16 pixel lines, the action may
    // use 126 / 16 = 7 lines instead of 15, which the next step would cut to 12.
    const int action_lines = std::max(2, (changes_shown ? fields / 2 : fields) / line);
    action_view_->setFixedHeight(view_height(action_view_, action_view_->toPlainText(), width, std::min(12, action_lines)));
    if (changes_view_ != nullptr) {
        // Must follow the action view's sizing, since it gets what that height leaves over,
        // between 2 and 16 lines.
        changes_view_->setFixedHeight(view_height(changes_view_, changes_view_->toPlainText(), width,
                                                  std::max(2, std::min(16, (fields - action_view_->height()) / line))));
    }
    setMaximumSize(room);
    // Makes the layout take in the new fixed heights first; otherwise sizeHint() could still
    // describe the old ones.
    layout()->activate();
    resize(width, std::min(sizeHint().height(), room.height()));
}

}  // namespace brenvik
