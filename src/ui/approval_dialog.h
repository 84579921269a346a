#pragma once
// The modal question put before the user when the agent (or a Run/Build
// command) wants to do something risky: approve once, always allow the
// category in this project, or deny. Deny is the default and what Escape or
// closing the box gives.

#include "core/enums.h"

#include <QMessageBox>
#include <QString>

class QAbstractButton;

namespace brenvik {

class ApprovalDialog : public QMessageBox {
    Q_OBJECT

public:
    explicit ApprovalDialog(const QString& action, const QString& category = QStringLiteral("general"),
                            QWidget* parent = nullptr);

    int exec() override;
    ApprovalDecision decision() const { return decision_; }

    QAbstractButton* approve_button() const { return approve_; }
    QAbstractButton* always_button() const { return always_; }
    QAbstractButton* deny_button() const { return deny_; }

private:
    ApprovalDecision decision_ = ApprovalDecision::DENY;
    QAbstractButton* approve_ = nullptr;
    QAbstractButton* always_ = nullptr;
    QAbstractButton* deny_ = nullptr;
};

}  // namespace brenvik
