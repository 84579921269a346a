#pragma once
// Bottom dock of the main window: terminal, problems and logs tabs.

#include <QTabWidget>

class QListWidget;

namespace brenvik {

class BottomPanel : public QTabWidget {
    Q_OBJECT

public:
    // `terminal` becomes the first tab (and a child of this panel).
    explicit BottomPanel(QWidget* terminal, QWidget* parent = nullptr);

    // Small: the tabs over the terminal at its smallest (a few lines and
    // its command line). The console grows when a command runs
    // (ConsoleSizer) or the user drags it.
    QSize sizeHint() const override;

    // Append a line and scroll to it, without changing the current tab.
    void log(const QString& text);
    void add_problem(const QString& text);

    QListWidget* problems = nullptr;
    QListWidget* logs = nullptr;
};

}  // namespace brenvik
