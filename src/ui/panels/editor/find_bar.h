#pragma once
// The find and replace bar under the editor tabs (Ctrl+F). It works on one
// editor at a time, given by the panel.

#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QsciScintilla;

namespace brenvik {

class FindBar : public QWidget {
    Q_OBJECT

public:
    explicit FindBar(QWidget* parent = nullptr);

    // Shows the bar for `editor`, seeded with its selection, focus in the
    // search field.
    void open_for(QsciScintilla* editor);
    void set_target(QsciScintilla* editor);

    bool find_next();
    bool replace_one();
    int replace_all();

    QLineEdit* find_edit() const { return find_edit_; }
    QLineEdit* replace_edit() const { return replace_edit_; }
    QLabel* status() const { return status_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void close_bar();
    void report(const QString& text);

    QPointer<QsciScintilla> target_;
    QLineEdit* find_edit_;
    QLineEdit* replace_edit_;
    QCheckBox* match_case_;
    QPushButton* next_button_;
    QPushButton* replace_button_;
    QPushButton* replace_all_button_;
    QPushButton* close_button_;
    QLabel* status_;
    QString last_search_;
};

}  // namespace brenvik
