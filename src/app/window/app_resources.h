#pragma once
// The application's read-only data files (assets/, templates/): where they
// lie, and the style sheet and icon made from them.

#include <QIcon>
#include <QImage>
#include <QString>

namespace brenvik {

// The data directory `name` ("assets", "templates") of the running program
// (see core/shipped_files.h); empty when it is missing.
QString find_resource_dir(const QString& name);

// Text of <assets_dir>/styles.qss, or empty when it is missing, unreadable or
// not valid UTF-8.
QString load_stylesheet(const QString& assets_dir);

// <assets_dir>/icon.png when it is there and readable, else draw_app_icon().
QIcon app_icon(const QString& assets_dir);

// 64x64 dark square with the product's initial, bold, in the accent colour.
QImage draw_app_icon();

}  // namespace brenvik
