/*
 * Finds the shipped data folders and loads the style sheet and icon from them, answering a missing
 * or damaged file with an empty result or a drawn icon instead of an error. app_icon needs a
 * running QGuiApplication, since it makes pixmaps.
 */
#include "app/window/app_resources.h"

#include "core/settings.h"
#include "core/shipped_files.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>

namespace brenvik {

QString find_resource_dir(const QString& name) {
    const auto dir = shipped_dir(name.toStdString());
    return dir ? QDir::cleanPath(QString::fromStdString(dir->string())) : QString();
}

QString load_stylesheet(const QString& assets_dir) {
    if (assets_dir.isEmpty()) {
        return QString();
    }
    QFile file(QDir(assets_dir).filePath(QStringLiteral("styles.qss")));
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    // readAll returns whatever it got, even after a failure, so only the error state tells a
    // partial read from a whole one.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return QString();
    }
    QStringDecoder decode(QStringDecoder::Utf8);
    QString text = decode(bytes);
    // The decoder puts replacement characters in place of bad bytes, so the text alone would not
    // show the failure.
    return decode.hasError() ? QString() : text;
}

QIcon app_icon(const QString& assets_dir) {
    if (!assets_dir.isEmpty()) {
        const QString path = QDir(assets_dir).filePath(QStringLiteral("icon.png"));
        if (QFileInfo::exists(path)) {
            const QPixmap pixmap(path);
            // A file that exists but cannot be decoded gives a null pixmap and falls through to
            // the drawn icon.
            if (!pixmap.isNull()) {
                return QIcon(pixmap);
            }
        }
    }
    return QIcon(QPixmap::fromImage(draw_app_icon()));
}

QImage draw_app_icon() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(QStringLiteral("#050811")));
    QPainter painter(&image);
    painter.setPen(QColor(QStringLiteral("#16d9c3")));
    QFont font = painter.font();
    font.setBold(true);
    font.setPointSize(34);
    painter.setFont(font);
    const QString initial = QString::fromStdString(APP_NAME).left(1).toUpper();
    painter.drawText(image.rect(), Qt::AlignCenter, initial);
    painter.end();
    return image;
}

}  // namespace brenvik
