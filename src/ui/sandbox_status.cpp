/*
 * Shows in the status bar whether agent commands run unconfined, and reports a sandbox that cannot
 * work here. The constructor makes the label and starts a thread that asks the sandbox for its
 * support. The answer comes back as a queued call, so why_, reported_ and the label are touched
 * only on the object's own thread. refresh() joins the mode in effect with that answer and runs at
 * start, after the probe and on settings changes.
 */
#include "ui/sandbox_status.h"

#include "ui/widget_helpers.h"
#include "workspace/command_sandbox.h"

#include <QLabel>
#include <QMetaObject>

#include <utility>

namespace brenvik {

SandboxStatus::SandboxStatus(std::shared_ptr<const CommandSandbox> sandbox, std::function<CommandSandboxMode()> mode,
                             std::function<void(const QString&)> problem, QWidget* label_parent)
    : QObject(label_parent), sandbox_(std::move(sandbox)), mode_(std::move(mode)), problem_(std::move(problem)) {
    label_ = new QLabel(QString::fromUtf8(UNCONFINED_TEXT), label_parent);
    label_->setObjectName(QStringLiteral("SandboxOff"));
    label_->setAccessibleName(QString::fromUtf8(UNCONFINED_TEXT));
    label_->setToolTip(QStringLiteral("The agent's commands run without the command sandbox, as chosen in the settings."));
    label_->hide();
    refresh();
    if (!sandbox_) return;
    // The lambda holds its own share of the sandbox, so the probe does not depend on the member.
    probe_ = std::thread([this, sandbox = sandbox_] {
        const SandboxSupport& support = sandbox->support();
        QString why = support.works ? QString() : QString::fromStdString(support.why);
        // Delivered only while this object lives: the destructor waits for
        // this thread first.
        QMetaObject::invokeMethod(
            this,
            [this, why = std::move(why)] {
                why_ = why;
                refresh();
                emit probed();
            },
            Qt::QueuedConnection);
    });
}

SandboxStatus::~SandboxStatus() {
    // Without a sandbox no thread was started and there is nothing to join; destroying a joinable
    // std::thread would end the program.
    if (probe_.joinable()) probe_.join();
}

void SandboxStatus::refresh() {
    const CommandSandboxMode mode = mode_ ? mode_() : CommandSandboxMode::AUTO;
    label_->setVisible(mode == CommandSandboxMode::OFF);
    // An unset why_ means no answer yet, an empty one a working sandbox. Mode OFF returns before
    // reported_ is set, so switching the sandbox on later still brings the report.
    if (reported_ || mode == CommandSandboxMode::OFF || !why_ || why_->isEmpty() || !problem_) return;
    reported_ = true;
    const QString then = mode == CommandSandboxMode::REQUIRED
                             ? QStringLiteral("The agent's commands are refused while the settings require the sandbox.")
                             : QStringLiteral("The agent's commands run unconfined, each only after you approve it.");
    problem_(QStringLiteral("The command sandbox does not work here: ") + visible_line(*why_) + QStringLiteral(". ") +
             then);
}

}  // namespace brenvik
