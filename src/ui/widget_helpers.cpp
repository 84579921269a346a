#include "ui/widget_helpers.h"

#include "core/visible_text.h"

#include <QFormLayout>
#include <QLabel>
#include <QString>
#include <QStyle>

namespace brenvik {

QLabel* section_header(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("SectionHeader"));
    return label;
}

void add_form_row(QFormLayout* form, const QString& label, QLayout* field, QWidget* buddy) {
    auto* text = new QLabel(label, form->parentWidget());
    text->setBuddy(buddy);
    form->addRow(text, field);
}

void repolish(QWidget* widget) {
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
    // Marked up on purpose, with the text escaped inside: the only form a
    // tooltip never reads as markup of the text's own.
    return QStringLiteral("<p style='white-space:pre'>") + visible_line(text).toHtmlEscaped() + QStringLiteral("</p>");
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
