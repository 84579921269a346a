#pragma once
// What the window says about the confinement of the agent's commands: when
// the user turned the sandbox off, a lasting "Commands run unconfined" in
// the status bar; when it is on but bubblewrap does not work here, why, in
// the Problems tab, once. Whether it works is found out on a thread of its
// own at start, so that the window never waits for the trial run.

#include "core/settings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QLabel;

namespace brenvik {

class CommandSandbox;
struct SandboxSupport;

class SandboxStatus : public QObject {
    Q_OBJECT

public:
    // `mode` answers the mode in effect; `problem` shows a problem. The
    // label is made under `label_parent` for the window's status bar.
    SandboxStatus(std::shared_ptr<const CommandSandbox> sandbox, std::function<CommandSandboxMode()> mode,
                  std::function<void(const QString&)> problem, QWidget* label_parent);
    ~SandboxStatus() override;  // waits for the probe, which ends within its own time limit

    static constexpr const char* UNCONFINED_TEXT = "Commands run unconfined";

    QLabel* label() const { return label_; }
    // The settings changed: the label follows the mode, and a sandbox that
    // does not work is reported once it is asked for.
    void refresh();

signals:
    // The probe has answered (for tests).
    void probed();

private:
    std::shared_ptr<const CommandSandbox> sandbox_;
    std::function<CommandSandboxMode()> mode_;
    std::function<void(const QString&)> problem_;
    QLabel* label_ = nullptr;
    std::thread probe_;
    std::optional<QString> why_;  // once probed: empty when the sandbox works
    bool reported_ = false;
};

}  // namespace brenvik
