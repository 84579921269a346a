/*
 * Looks members up in an object's Qt meta-object by signature text, normalized first, so "run(
 * const QString& )" finds run(QString); a null object or signature counts as absent.
 */
#include "ui/meta_probe.h"

#include <QMetaObject>

namespace brenvik::meta {

bool has_method(const QObject* obj, const char* signature) {
    if (obj == nullptr || signature == nullptr) {
        return false;
    }
    return obj->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

bool has_signal(const QObject* obj, const char* signature) {
    if (obj == nullptr || signature == nullptr) {
        return false;
    }
    return obj->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

const char* first_method(const QObject* obj, std::initializer_list<const char*> signatures) {
    for (const char* signature : signatures) {
        if (has_method(obj, signature)) {
            return signature;
        }
    }
    return nullptr;
}

QByteArray method_name(const char* signature) {
    QByteArray text(signature);
    // indexOf gives -1 when there is no parenthesis and the text is then returned whole; for
    // "run(QString)" it gives 3 and "run" is left.
    const int paren = text.indexOf('(');
    return paren < 0 ? text : text.left(paren);
}

}  // namespace brenvik::meta
