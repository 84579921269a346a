#pragma once
// "@" in the chat input: a list of the project's files and folders to pick
// from (best matches first, folders after files), and a row of chips for the
// files the text names, each of which takes its mention out again.

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class QKeyEvent;
class QListWidget;
class QPlainTextEdit;
class QHBoxLayout;
class QWidget;

namespace brenvik {

class MentionInput : public QObject {
    Q_OBJECT

public:
    static constexpr int MAX_SHOWN = 12;

    // `paths` answers the project's indexed files (asked each time the list
    // opens); folders are taken from them. `chips` is an empty row widget.
    MentionInput(QPlainTextEdit* input, QWidget* chips, std::function<QStringList()> paths, QObject* parent = nullptr);

    bool list_shown() const;
    // Keys while the list is shown: arrows move, Enter or Tab picks, Escape
    // closes. True when the key was taken.
    bool key(QKeyEvent* event);

    // The best matches for the text after "@" among `paths` and their
    // folders (which end in "/"), at most MAX_SHOWN.
    static QStringList matches(const QStringList& paths, const QString& typed);

private:
    void text_changed();
    void pick(const QString& path);
    void update_chips();
    void close_list();
    // The "@word" the cursor stands in: its start, or -1.
    int mention_start() const;

    QPlainTextEdit* input_;
    QWidget* chips_;
    QHBoxLayout* chip_row_;
    std::function<QStringList()> paths_;
    QListWidget* list_;
    QStringList known_;  // the paths when the list opened
    QStringList chip_paths_;
};

}  // namespace brenvik
