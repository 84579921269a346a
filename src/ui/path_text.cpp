/*
 * Converts between raw path bytes and QString without losing bytes that are not UTF-8, and ranks
 * paths against typed text. path_text() and path_bytes() are inverses for such names and must
 * agree on the escape range; shown_path() goes back through the bytes to get printable text.
 */
#include "ui/path_text.h"

#include "core/utf8.h"
#include "workspace/fs_util.h"

namespace brenvik {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // a byte b >= 0x80 is kept as U+DC00 + b

}  // namespace

QString path_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t subpart = 0;
        // A length of 0 means no valid character starts here, and `subpart` then says how many
        // bytes to escape. It must be at least 1, or the loop would not advance. The bytes 61 FF
        // 62 become "a", U+DCFF, "b".
        const std::size_t length = utf8_sequence_length(bytes, i, subpart);
        if (length > 0) {
            out += QString::fromUtf8(bytes.data() + i, static_cast<qsizetype>(length));
            i += length;
            continue;
        }
        for (std::size_t k = 0; k < subpart; ++k, ++i) {
            out += QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
        }
    }
    return out;
}

std::string path_bytes(const QString& path) {
    std::string out;
    out.reserve(static_cast<std::size_t>(path.size()));
    const qsizetype n = path.size();
    qsizetype start = 0;  // of the run of ordinary text not yet written
    // Ordinary text is converted in whole runs, so surrogate pairs reach the UTF-8 conversion
    // unsplit.
    const auto flush = [&](qsizetype end) {
        if (end > start) out += path.mid(start, end - start).toStdString();
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = path.at(i).unicode();
        // A low surrogate after a high one belongs to a real character: U+1F480 is D83D DC80, and
        // its second half must not turn into byte 80.
        const bool kept_byte = c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF &&
                               (i == 0 || !path.at(i - 1).isHighSurrogate());
        if (!kept_byte) continue;
        flush(i);
        out += static_cast<char>(c - kEscapeBase);
        start = i + 1;
    }
    flush(n);
    return out;
}

QString shown_path(const QString& path) { return QString::fromStdString(fs_util::printable(path_bytes(path))); }

// For "src/ui/Main.cpp", "ui/Main.cpp" ranks 0, "main.cpp" 1, "mai" 2, "ain" 3 and "src" 4.
int path_rank(const QString& path, const QString& needle) {
    const QString name = path.section(QLatin1Char('/'), -1);
    const QString tail = QLatin1Char('/') + needle;
    if (name == needle || path == needle || path.endsWith(tail)) return 0;
    if (name.compare(needle, Qt::CaseInsensitive) == 0 || path.compare(needle, Qt::CaseInsensitive) == 0 ||
        path.endsWith(tail, Qt::CaseInsensitive)) {
        return 1;
    }
    if (name.startsWith(needle, Qt::CaseInsensitive)) return 2;
    if (name.contains(needle, Qt::CaseInsensitive)) return 3;
    return path.contains(needle, Qt::CaseInsensitive) ? 4 : -1;
}

int fuzzy_path_rank(const QString& path, const QString& needle) {
    const int rank = path_rank(path, needle);
    if (rank >= 0) return rank;
    int at = 0;
    for (const QChar c : needle) {
        at = static_cast<int>(path.indexOf(c, at, Qt::CaseInsensitive));
        if (at < 0) return -1;
        // Steps past the match so that a repeated letter needs a second occurrence. In
        // "main_window.cpp", "mwin" matches at 0, 5, 6 and 7.
        ++at;
    }
    return 5;
}

}  // namespace brenvik
