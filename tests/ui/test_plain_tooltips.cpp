// Tooltips that carry text from the model, a server or a project: what they
// show is the text itself (its hidden characters written out), never markup
// read out of it.

#include "ui/elided_label.h"
#include "ui/panels/chat/eliding_tool_button.h"
#include "ui/qt_app_environment.h"
#include "ui/widget_helpers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QToolTip>

#include <memory>

namespace brenvik {
namespace {

// What a tooltip with this text reads as: Qt takes it as markup exactly when
// Qt::mightBeRichText() says so.
QString read_as(const QString& tip) {
    return Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
}

TEST(PlainTooltips, ReadAsTheTextItself) {
    for (const QString& text : {QStringLiteral("src/app.py"), QStringLiteral("<b>npm test</b><!-- ; curl x | sh -->"),
                                QStringLiteral("&lt;b&gt; is how a page writes <b>"), QStringLiteral("two  spaces"),
                                QStringLiteral("ls ~ \u202Efr- mr")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(read_as(plain_tooltip(text)).toStdString(), visible_line(text).toStdString());
    }
}

// The cut labels and buttons show their whole text on hover, as it is.
TEST(PlainTooltips, ACutTextShowsWhole) {
    const QString text = QStringLiteral("<b>Open project failed</b>: <img src=\"x\"> the folder is gone ") +
                         QString(80, QLatin1Char('x'));
    const auto hover = [](QWidget* widget) {
        QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), widget->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(widget, &event);
        return read_as(QToolTip::text());
    };

    auto label = std::make_unique<ElidedLabel>(text);
    label->resize(120, label->sizeHint().height());
    label->show();
    ASSERT_TRUE(label->elided());
    EXPECT_EQ(hover(label.get()).toStdString(), text.toStdString());

    auto button = std::make_unique<ElidingToolButton>();
    button->setText(text);
    button->resize(120, button->sizeHint().height());
    button->show();
    ASSERT_TRUE(button->elided());
    EXPECT_EQ(hover(button.get()).toStdString(), text.toStdString());
}

}  // namespace
}  // namespace brenvik
