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

    // Append a line and scroll to it, without changing the current tab.
    void log(const QString& text);
    void add_problem(const QString& text);

    QListWidget* problems = nullptr;
    QListWidget* logs = nullptr;
};

}  // namespace brenvik
