/*
 * Stacks the window's left column in fixed sections and turns clicks in it into signals, so that
 * the owner decides what opening a project means. The constructor leaves the projects list empty;
 * reload_projects fills it from the database and has to be called again whenever the list should
 * change. Each row carries its raw root path as item data, which a click reads back and emits
 * through the event queue.
 */
#include "ui/sidebar.h"

#include "core/logging.h"
#include "core/settings.h"
#include "db/database.h"
#include "ui/session_list.h"
#include "ui/widget_helpers.h"

#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <exception>

namespace brenvik {

namespace {

// The logger is made at the first call, not during static initialisation, and the same one is
// returned from then on.
const auto& log() {
    static const auto instance = logger("brenvik_studio.ui.sidebar");
    return instance;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

Sidebar::Sidebar(Database* db, QWidget* file_tree, SessionList* chats, QWidget* parent) : QFrame(parent), db_(db) {
    setObjectName(QStringLiteral("Sidebar"));
    setMinimumWidth(240);
    setMaximumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->setSpacing(8);

    auto* brand = new QLabel(QStringLiteral("Brenvik Studio"), this);
    brand->setObjectName(QStringLiteral("BrandTitle"));
    layout->addWidget(brand);

    layout->addWidget(section_header(QStringLiteral("Projects"), this));
    projects_ = new QListWidget(this);
    projects_->setObjectName(QStringLiteral("ProjectsList"));
    projects_->setAccessibleName(QStringLiteral("Projects"));
    // The list has no rows yet; reload_projects fits the height again after each fill.
    fit_rows(projects_, 1, MAX_PROJECT_ROWS);
    // A single click opens a project, as activation does.
    connect(projects_, &QListWidget::itemActivated, this, &Sidebar::on_project_activated);
    connect(projects_, &QListWidget::itemClicked, this, &Sidebar::on_project_activated);
    layout->addWidget(projects_);

    layout->addWidget(section_header(QStringLiteral("Files"), this));
    // The one stretch factor in this layout: the other sections have 0, so spare height goes to
    // the file tree.
    layout->addWidget(file_tree, 3);

    layout->addWidget(section_header(QStringLiteral("Recent Chats"), this));
    layout->addWidget(chats);

    layout->addWidget(section_header(QStringLiteral("Brenvik Ecosystem"), this));
    auto* links = new QVBoxLayout;
    links->setSpacing(2);  // a tight block of lines, leaving the room to the files
    layout->addLayout(links);
    for (const EcosystemLink& link : ECOSYSTEM_LINKS) {
        // Both values are escaped because they land inside HTML, where a quote in the address
        // would end the href. The two-argument arg() fills both places in one pass, so a "%20" in
        // the address is not taken for a place marker.
        const QString anchor = QStringLiteral("<a href=\"%1\" style=\"color:#16d9c3;\">%2</a>")
                                   .arg(qs(link.url).toHtmlEscaped(), qs(link.label).toHtmlEscaped());
        auto* label = new QLabel(anchor, this);
        label->setObjectName(QStringLiteral("EcosystemLink"));
        label->setProperty("role", QStringLiteral("link"));
        label->setTextFormat(Qt::RichText);
        // With this off the label emits linkActivated instead of opening the address itself, which
        // is what brings the click to open_link.
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, &Sidebar::open_link);
        links->addWidget(label);
    }
}

void Sidebar::reload_projects() {
    if (db_ == nullptr) {
        return;
    }
    projects_->clear();
    try {
        for (const Project& project : db_->list_projects()) {
            // A project without a name is shown by its path. Only the shown text goes through
            // visible_line; the item data below keeps the path as stored.
            auto* item = new QListWidgetItem(visible_line(qs(project.name.empty() ? project.root_path : project.name)));
            item->setData(Qt::UserRole, qs(project.root_path));
            projects_->addItem(item);
        }
    } catch (const std::exception& e) {
        log()->debug("list_projects failed: {}", e.what());
        // Rows added before the failure go too, so the list is either whole or empty.
        projects_->clear();
    }
    fit_rows(projects_, 1, MAX_PROJECT_ROWS);
}

void Sidebar::on_project_activated(QListWidgetItem* item) {
    // The path is copied out here because the queued call runs after the item may have been
    // deleted. A null item or an empty path opens nothing.
    const QString root = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    if (!root.isEmpty()) {
        // Opening rebuilds this list; the item that was clicked must outlive
        // the view's handling of the click, so the open waits for it.
        QMetaObject::invokeMethod(this, [this, root] { emit projectChosen(root); }, Qt::QueuedConnection);
    }
}

void Sidebar::open_link(const QString& url) {
    if (!QDesktopServices::openUrl(QUrl(url))) {
        log()->debug("open link failed: {}", "no handler accepted " + url.toStdString());
    }
    emit linkOpened(url);
}

}  // namespace brenvik
