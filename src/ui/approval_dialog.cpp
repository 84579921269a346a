/*
 * Asks the user to allow or refuse one action and keeps the answer as a decision. The constructor
 * builds the three buttons, and exec() compares the clicked one with the stored pointers once the
 * box has closed.
 */
#include "ui/approval_dialog.h"

#include <QPushButton>

namespace brenvik {

ApprovalDialog::ApprovalDialog(const QString& action, const QString& category, QWidget* parent)
    : QMessageBox(parent) {
    setIcon(QMessageBox::Warning);
    setWindowTitle(QStringLiteral("Approval required"));
    setText(QStringLiteral("Brenvik wants to run this command / action:"));
    setInformativeText(action + QStringLiteral("\n\nCategory: ") + category +
                       QStringLiteral("\n\nApprove once, deny, or always allow this category for this project."));
    approve_ = addButton(QStringLiteral("Approve once"), QMessageBox::AcceptRole);
    always_ = addButton(QStringLiteral("Always allow"), QMessageBox::YesRole);
    deny_ = addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    approve_->setAccessibleName(QStringLiteral("Approve once"));
    always_->setAccessibleName(QStringLiteral("Always allow"));
    deny_->setAccessibleName(QStringLiteral("Deny"));
    // Enter and Escape both lead to Deny, so a hasty key press approves nothing.
    setDefaultButton(static_cast<QPushButton*>(deny_));
    setEscapeButton(deny_);
}

int ApprovalDialog::exec() {
    // With custom buttons the returned code does not identify the choice, so the clicked button
    // decides. Anything but the two approving buttons, including none, means DENY.
    const int code = QMessageBox::exec();
    const QAbstractButton* clicked = clickedButton();
    if (clicked == approve_) {
        decision_ = ApprovalDecision::APPROVE_ONCE;
    } else if (clicked == always_) {
        decision_ = ApprovalDecision::ALWAYS_ALLOW;
    } else {
        decision_ = ApprovalDecision::DENY;
    }
    return code;
}

}  // namespace brenvik
