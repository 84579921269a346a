#pragma once
// The window's top toolbar: tools whose buttons the keyboard reaches with
// Tab, pickers that share one item with their label, so that a narrow
// window moves the two into the extension menu together, and an extension
// button with a name of its own.

#include <QToolBar>

class QAction;
class QString;

namespace brenvik {

class MainToolBar : public QToolBar {
    Q_OBJECT

public:
    explicit MainToolBar(QWidget* parent);

    // A tool at the end: a new action owned by `owner`, with the shortcut
    // (none: nullptr).
    QAction* add_tool(const QString& text, const char* shortcut, QObject* owner);
    // Room that pushes what follows to the right.
    void add_spacer();
    void add_labelled(const QString& label, QWidget* picker);
    // Puts `action` right after `after` (at the end when it is last or not
    // here), its button showing `button_text` and speaking the full name.
    void insert_tool_after(QAction* after, QAction* action, const QString& button_text);
    // Once everything is in: the extension button gets its name, and Tab
    // goes through the tools in the order shown.
    void finish();

private:
    void reach_by_tab(QAction* action);
};

}  // namespace brenvik
