#pragma once
// Walks a widget tree through QAccessible, the way assistive technology
// sees it, and lists every interactive element that has no accessible name.
// Panel tests call it with the panel in its busiest state (dialogs and
// inline editors open) and expect an empty list.

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QScrollBar>
#include <QStringList>
#include <QWidget>

namespace brenvik::testing {

namespace detail {

inline bool interactive_role(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::List:
        case QAccessible::Table:
        case QAccessible::Tree:
        case QAccessible::PageTabList:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::Dial:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::Link:
            return true;
        default:
            return false;
    }
}

// A widget the keyboard can reach counts as interactive whatever its role;
// scroll bars belong to their scroll area.
inline bool takes_focus(QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    return widget != nullptr && (widget->focusPolicy() & Qt::TabFocus) && !qobject_cast<QScrollBar*>(widget);
}

inline QString describe(QAccessibleInterface* node) {
    QObject* object = node->object();
    QString text = QString::number(node->role(), 16);
    if (object != nullptr) {
        text = QString::fromLatin1(object->metaObject()->className()) + " '" + object->objectName() + "' role 0x" + text;
    }
    return text;
}

inline void walk(QAccessibleInterface* node, QStringList& offenders, int depth) {
    if (node == nullptr || depth > 64 || node->state().invisible) return;
    if ((interactive_role(node->role()) || takes_focus(node->object())) && node->text(QAccessible::Name).trimmed().isEmpty()) {
        offenders << describe(node);
    }
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), offenders, depth + 1);
}

}  // namespace detail

// The interactive elements under `root` (root included) without a name.
inline QStringList unnamed_interactive(QWidget* root) {
    QStringList offenders;
    detail::walk(QAccessible::queryAccessibleInterface(root), offenders, 0);
    return offenders;
}

}  // namespace brenvik::testing
