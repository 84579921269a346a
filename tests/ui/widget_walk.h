#pragma once
// Helpers for GUI tests: waiting on a condition with a deadline, and finding
// interactive widgets that a screen reader could not name.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>

namespace brenvik::testing {

// The application's style sheet, from the source tree the tests were built from.
inline QString app_theme() {
    QFile style(qEnvironmentVariable("BRENVIK_SOURCE_DIR") + "/assets/styles.qss");
    EXPECT_TRUE(style.open(QIODevice::ReadOnly)) << style.fileName().toStdString();
    return QString::fromUtf8(style.readAll());
}

// Processes events until `done` holds or the deadline passes; returns `done()`.
inline bool wait_until(const std::function<bool()>& done, int deadline_ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > deadline_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The widget of type T under `root` with this accessible name, or null.
template <class T>
T* find_named(const QWidget* root, const QString& accessible_name) {
    for (T* widget : root->findChildren<T*>()) {
        if (widget->accessibleName() == accessible_name) return widget;
    }
    return nullptr;
}

// The child of type T with this object name; a test failure when there is none.
template <class T>
T* find_object(const QObject& root, const char* object_name) {
    T* found = root.findChild<T*>(QString::fromLatin1(object_name));
    if (found == nullptr) ADD_FAILURE() << "no " << object_name << " in the window";
    return found;
}

// Class and object names, joined by ", ", of every widget in the window of
// `root` (popups left out) that takes the keyboard focus but has no
// accessible name.
inline std::string unnamed_focusable_widgets(const QWidget* root) {
    QStringList unnamed;
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->focusPolicy() == Qt::NoFocus || widget->focusProxy() != nullptr) continue;
        if (widget->window() != root->window()) continue;
        // Parts that Qt builds inside a widget (a combo box's line edit, a
        // spin box's editor, viewports) are named through their owner.
        const QWidget* parent = widget->parentWidget();
        if (parent != nullptr && !parent->accessibleName().isEmpty() &&
            parent->focusPolicy() != Qt::NoFocus) {
            continue;
        }
        if (widget->accessibleName().isEmpty()) {
            unnamed << QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char('#') +
                           widget->objectName();
        }
    }
    return unnamed.join(QStringLiteral(", ")).toStdString();
}

}  // namespace brenvik::testing
