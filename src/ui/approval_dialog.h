#pragma once
// The modal question put before the user when the agent (or a Run/Build
// command) wants to do something risky: approve once, always allow what
// the action covers (the exact command, a command prefix the user picks, the
// path, edits or commits in this project), or deny. Deny is the default and
// what Escape or closing the box gives.
//
// The action is shown exactly as it would run, as plain text with hidden
// characters written out, in a scrollable field: however long it is, the
// buttons stay on the screen. When the command may run files the agent
// changed in this turn, the box says which and can show their changes.

#include "agent/approval_policy.h"
#include "core/enums.h"

#include <QDialog>
#include <QString>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace brenvik {

class ApprovalDialog : public QDialog {
    Q_OBJECT

public:
    explicit ApprovalDialog(const ApprovalRequest& request, QWidget* parent = nullptr);

    ApprovalDecision decision() const { return answer_.decision; }
    const ApprovalAnswer& answer() const { return answer_; }

    // "10,000 characters, 3 lines".
    static QString length_text(const QString& text);

    QPlainTextEdit* action_view() const { return action_view_; }
    QLabel* length_label() const { return length_label_; }
    QLabel* category_label() const { return category_label_; }
    QLabel* changed_label() const { return changed_label_; }  // null when nothing changed matters
    // How an agent command will run ("sandboxed: project writable, no
    // network", or unconfined and why); null for anything else.
    QLabel* sandbox_label() const { return sandbox_label_; }
    QLabel* network_label() const { return network_label_; }  // "This command needs the network", or null
    QPushButton* changes_button() const { return changes_button_; }
    QPlainTextEdit* changes_view() const { return changes_view_; }
    QPushButton* approve_button() const { return approve_; }
    QPushButton* always_button() const { return always_; }  // null when nothing can be allowed for good
    QPushButton* prefix_button() const { return prefix_; }  // null when no prefix is offered
    QComboBox* prefix_choice() const { return prefix_choice_; }
    QPushButton* deny_button() const { return deny_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void finish(ApprovalDecision decision, bool with_prefix);
    void fit_to_screen();

    ApprovalRequest request_;
    ApprovalAnswer answer_;
    QPlainTextEdit* action_view_ = nullptr;
    QLabel* length_label_ = nullptr;
    QLabel* category_label_ = nullptr;
    QLabel* changed_label_ = nullptr;
    QLabel* sandbox_label_ = nullptr;
    QLabel* network_label_ = nullptr;
    QPushButton* changes_button_ = nullptr;
    QPlainTextEdit* changes_view_ = nullptr;
    QPushButton* approve_ = nullptr;
    QPushButton* always_ = nullptr;
    QPushButton* prefix_ = nullptr;
    QComboBox* prefix_choice_ = nullptr;
    QPushButton* deny_ = nullptr;
};

}  // namespace brenvik
