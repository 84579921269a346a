/*
 * Builds a window's menu bar around actions and widgets that already exist, so the menus hold
 * almost no state of their own. build_menu_bar places the given actions in menus, and
 * show_shortcut_in_tooltip extends their tooltips as they are added. Chat and Autonomy mirror a
 * panel and a combo box that can change elsewhere, so both are read again just before their menu
 * opens. The shortcut help is likewise gathered from the finished bar when the user asks for it.
 */
#include "ui/menu_bar.h"

#include "core/settings.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QDockWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include <initializer_list>

namespace brenvik {

namespace {

QString shortcut_text(const QAction* action) { return action->shortcut().toString(QKeySequence::NativeText); }

// Shortcuts must be set before this runs, because the tooltip is extended only at this moment.
void add_all(QMenu* menu, std::initializer_list<QAction*> actions) {
    for (QAction* action : actions) {
        if (action == nullptr) continue;
        show_shortcut_in_tooltip(action);
        menu->addAction(action);
    }
}

// Help > Keyboard Shortcuts: every shortcut of the menus, in menu order.
QString shortcut_list(const QMenuBar* bar) {
    QString text;
    for (const QAction* top : bar->actions()) {
        const QMenu* menu = top->menu();
        if (menu == nullptr) continue;
        // Looks one level deep: entries inside a submenu such as Autonomy are not listed.
        for (const QAction* action : menu->actions()) {
            if (action->shortcut().isEmpty()) continue;
            // Dropping the mnemonic mark turns "&Quit" with Ctrl+Q into "Quit", a tab and
            // "Ctrl+Q".
            text += QString(action->text()).remove(u'&') + QStringLiteral("\t") + shortcut_text(action) +
                    QStringLiteral("\n");
        }
    }
    return text;
}

}  // namespace

void show_shortcut_in_tooltip(QAction* action) {
    const QString keys = shortcut_text(action);
    if (keys.isEmpty()) return;
    QString tip = action->toolTip();  // the text without mnemonics when none was set
    if (tip.contains(keys)) return;
    action->setToolTip(tip + QStringLiteral(" (") + keys + QStringLiteral(")"));
}

QMenuBar* build_menu_bar(QMainWindow* window, const MenuBarParts& parts) {
    const WindowActions& a = parts.actions;
    auto* bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("MenuBar"));

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    add_all(file, {a.new_project, a.open_project, a.save});
    file->addSeparator();
    add_all(file, {a.run, a.build});
    file->addSeparator();
    // Quitting goes through close(), so the window's closeEvent still runs and can do its shutdown
    // work.
    QAction* quit = file->addAction(QStringLiteral("&Quit"), window, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    show_shortcut_in_tooltip(quit);

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    add_all(edit, {a.undo_turn});
    edit->addSeparator();
    add_all(edit, {a.settings, a.tool_servers});

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    if (parts.chat_panel != nullptr) {
        QAction* chat = view->addAction(QStringLiteral("&Chat"));
        chat->setCheckable(true);
        QWidget* panel = parts.chat_panel;
        QObject::connect(chat, &QAction::toggled, panel, &QWidget::setVisible);
        // isHidden() rather than isVisible(): a panel whose window is not shown yet is invisible
        // but not hidden, and must count as on.
        QObject::connect(view, &QMenu::aboutToShow, chat, [chat, panel] { chat->setChecked(!panel->isHidden()); });
        chat->setChecked(!panel->isHidden());
    }
    for (QDockWidget* dock : parts.docks) {
        // A dock the user may not close gets no entry. The others lend their own toggle action,
        // which Qt keeps in step with the dock.
        if (dock == nullptr || !(dock->features() & QDockWidget::DockWidgetClosable)) continue;
        view->addAction(dock->toggleViewAction());
    }
    if (a.show_changes != nullptr) {
        view->addSeparator();
        add_all(view, {a.show_changes});
    }

    QMenu* agent = bar->addMenu(QStringLiteral("&Agent"));
    add_all(agent, {a.ask, a.new_chat, a.rename_chat});
    if (QComboBox* picker = parts.autonomy_picker) {
        agent->addSeparator();
        QMenu* levels = agent->addMenu(QStringLiteral("A&utonomy"));
        auto* group = new QActionGroup(levels);
        // The entries are copied once, and entry i stands for picker index i. Items added to the
        // picker later do not appear here.
        for (int i = 0; i < picker->count(); ++i) {
            QAction* level = levels->addAction(picker->itemText(i));
            level->setCheckable(true);
            group->addAction(level);
            // The picker saves the level and tells the engine.
            QObject::connect(level, &QAction::triggered, picker, [picker, i] { picker->setCurrentIndex(i); });
        }
        // setChecked() does not emit triggered, so marking the current level never writes back to
        // the picker. The group, exclusive by default, unchecks the previous one.
        QObject::connect(levels, &QMenu::aboutToShow, levels, [levels, picker] {
            const QList<QAction*> items = levels->actions();
            // currentIndex() is -1 when the picker has no selection.
            if (picker->currentIndex() >= 0 && picker->currentIndex() < items.size()) {
                items[picker->currentIndex()]->setChecked(true);
            }
        });
    }

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&Keyboard Shortcuts"), window, [window, bar] {
        QMessageBox::information(window, QStringLiteral("Keyboard Shortcuts"), shortcut_list(bar));
    });
    help->addAction(QStringLiteral("&About Brenvik Studio"), window, [window] {
        QMessageBox::about(window, QStringLiteral("About Brenvik Studio"),
                           QString::fromStdString(APP_NAME) + QStringLiteral(" ") + QString::fromStdString(APP_VERSION) +
                               QStringLiteral("\nAn IDE in which an AI coding agent works on your project."));
    });

    // The window takes ownership of the bar and deletes any menu bar it had before.
    window->setMenuBar(bar);
    return bar;
}

}  // namespace brenvik
