// Build tool: writes the application icon in the sizes of the desktop's icon
// theme, <out>/<N>x<N>/apps/<name>.png, from the one shipped picture.
//   brenvik-icon-sizes <source.png> <out> <name> <size>...

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

// Returns 2 for wrong usage or a bad size, 1 when a picture cannot be read or written. Sizes are
// taken in order, so an error ends the run there and leaves the icons already written.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: brenvik-icon-sizes SOURCE.png OUT NAME SIZE...\n");
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "brenvik-icon-sizes: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // atoi gives 0 for text without a leading number, so such an argument is refused here as
        // well.
        if (size <= 0 || size > 4096) {
            std::fprintf(stderr, "brenvik-icon-sizes: bad size %s\n", argv[i]);
            return 2;
        }
        // Size 48 gives OUT/48x48/apps.
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
        // The ratio is ignored so that the file is exactly as square as its folder says; a 200x100
        // source is stretched.
        const QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                                  .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(dir) || !scaled.save(file, "PNG")) {
            std::fprintf(stderr, "brenvik-icon-sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
