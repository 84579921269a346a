#include "ui/widget_helpers.h"

#include "core/visible_text.h"

#include <QAction>
#include <QHelpEvent>
#include <QLabel>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QColor>
#include <QPen>
#include <QPixmap>
#include <QListWidget>
#include <QString>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

namespace brenvik {

namespace {

// Rows no wider than the list's viewport, so that a long name is cut at
// its edge (the view makes a row as wide as its widest text otherwise).
class ViewportWideRows : public QStyledItemDelegate {
public:
    explicit ViewportWideRows(QAbstractItemView* view) : QStyledItemDelegate(view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(std::min(size.width(), std::max(1, view_->viewport()->width())));
        return size;
    }

private:
    QAbstractItemView* view_;
};

}  // namespace

QLabel* section_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("SectionHeader"));
    return label;
}

namespace {

// A grey cross that reads on the dark style and on a light palette alike:
// drawn here rather than found in the icon theme, a search of the disk that
// Qt's own clear button starts (and that finds nothing on a bare system).
QIcon clear_icon() {
    constexpr int SIZE = 16;
    constexpr qreal RATIO = 2.0;  // sharp on high-density screens too
    QPixmap pixmap(static_cast<int>(SIZE * RATIO), static_cast<int>(SIZE * RATIO));
    pixmap.setDevicePixelRatio(RATIO);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x8a, 0x94, 0xa6), 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
    painter.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
    return QIcon(pixmap);
}

}  // namespace

void add_clear_button(QLineEdit* edit, const QString& name) {
    auto* clear = new QAction(clear_icon(), name, edit);
    clear->setToolTip(name);
    edit->addAction(clear, QLineEdit::TrailingPosition);
    clear->setVisible(!edit->text().isEmpty());
    // As Qt's own: empties the box as if the user had deleted the text.
    QObject::connect(clear, &QAction::triggered, edit, [edit] {
        if (edit->text().isEmpty()) return;
        edit->clear();
        emit edit->textEdited(QString());
    });
    QObject::connect(edit, &QLineEdit::textChanged, clear,
                     [clear](const QString& text) { clear->setVisible(!text.isEmpty()); });
    for (QToolButton* button : edit->findChildren<QToolButton*>()) {
        if (button->defaultAction() == clear) button->setAccessibleName(name);
    }
}

void fit_rows(QListWidget* list, int min_rows, int max_rows) {
    list->ensurePolished();
    // A list just tall enough for its rows has no room for a horizontal bar
    // (it would cover the last row): long names are cut instead, with the
    // whole name in their tooltips.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideRight);
    list->setResizeMode(QListView::Adjust);
    if (dynamic_cast<ViewportWideRows*>(list->itemDelegate()) == nullptr) {
        list->setItemDelegate(new ViewportWideRows(list));
    }
    // An empty list has no row to measure: a line of text with the items' padding.
    const int row = list->count() > 0 ? list->sizeHintForRow(0) : list->fontMetrics().height() + 8;
    const int rows = std::clamp(list->count(), min_rows, max_rows);
    list->setFixedHeight(rows * row + 2 * list->frameWidth() + 2);
}

bool whole_text_tooltip(QWidget* widget, QEvent* event, bool cut, const QString& text) {
    if (event->type() != QEvent::ToolTip || !widget->toolTip().isEmpty()) return false;
    if (cut) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plain_tooltip(text), widget);
    } else {
        QToolTip::hideText();
    }
    return true;
}

void order_tab_stops_as_shown(QToolBar* toolbar) {
    QList<QWidget*> stops;
    const auto add = [&stops](QWidget* widget) {
        if (widget->focusPolicy() & Qt::TabFocus) {
            stops << widget;
            return;
        }
        for (QWidget* inner : widget->findChildren<QWidget*>()) {
            // A picker's own stop, not its line edit, nor its popup's list (a window of its own).
            if ((inner->focusPolicy() & Qt::TabFocus) && inner->focusProxy() == nullptr &&
                inner->window() == widget->window() &&
                qobject_cast<QWidget*>(inner->parent())->focusPolicy() == Qt::NoFocus) {
                stops << inner;
            }
        }
    };
    for (QAction* action : toolbar->actions()) {
        if (QWidget* widget = toolbar->widgetForAction(action)) add(widget);
    }
    if (auto* more = toolbar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) stops << more;
    for (int i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void repolish(QWidget* widget) {
    // Unpolish comes first so that polish evaluates the stylesheet anew; update() then schedules
    // the repaint.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QString visible(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return QString::fromStdString(visible_text(std::string_view(bytes.constData(), bytes.size())));
}

QString visible_line(const QString& text) {
    VisibleTextOptions one_line;
    one_line.keep_newlines = false;
    one_line.keep_tabs = false;
    const QByteArray bytes = text.toUtf8();
    return QString::fromStdString(visible_text(std::string_view(bytes.constData(), bytes.size()), one_line));
}

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(visible(text));
    return label;
}

QString plain_tooltip(const QString& text) {
    const QString line = visible_line(text);
    // A tooltip reads its text as markup when Qt::mightBeRichText() says it
    // looks like some; only such text needs the escaped form, marked up on
    // purpose around it (the other way to keep it from being read as markup).
    if (!Qt::mightBeRichText(line)) return line;
    return QStringLiteral("<p style='white-space:pre'>") + line.toHtmlEscaped() + QStringLiteral("</p>");
}

QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, QString(), buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.setText(visible(text));
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace brenvik
