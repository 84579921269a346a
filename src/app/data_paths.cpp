/*
 * Prepares the process's identity and its data folder. The steps in resolve_data_paths depend on
 * each other: HOME, then the identity, then the locator, then the folder itself.
 */
#include "app/data_paths.h"

#include "core/atomic_file.h"
#include "core/home_folder.h"
#include "core/unique_fd.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>

#include <fcntl.h>

namespace brenvik {

void set_app_identity() {
    QCoreApplication::setApplicationName(QString::fromStdString(APP_NAME));
    QCoreApplication::setApplicationVersion(QString::fromStdString(APP_VERSION));
    QCoreApplication::setOrganizationName(QString::fromStdString(ORG_NAME));
    QCoreApplication::setOrganizationDomain(QString::fromStdString(ORG_DOMAIN));
}

Paths resolve_data_paths() {
    // Qt takes the data folder from HOME and would make it "//.local/share/..."
    // without one.
    require_home_variable();
    // Qt builds AppDataLocation from the organisation and application names, so they must be set
    // before the locator is asked.
    set_app_identity();
    set_app_data_locator(
        [] { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString(); });
    Paths paths = Paths::resolve();
    paths.ensure().restrict_access();
    // Clearing old temporaries is optional: if the folder cannot be opened, the step is skipped
    // and start-up goes on.
    if (const UniqueFd dir(::open(paths.app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
        atomic_file::remove_stale_temporaries(dir.get());
    }
    return paths;
}

}  // namespace brenvik
