#pragma once
// Finding and calling a panel's members by signature through the Qt
// meta-object system. A member the object does not declare is reported as
// absent; nothing here throws for a missing member. Exceptions thrown by the
// called member itself pass through to the caller.

#include <QByteArray>
#include <QMetaObject>
#include <QObject>

#include <initializer_list>

namespace brenvik::meta {

// True when obj (not null) declares a method, slot or signal with this
// signature ("open_file(QString)"; normalized before the lookup).
bool has_method(const QObject* obj, const char* signature);
// True when obj (not null) declares a signal with this signature.
bool has_signal(const QObject* obj, const char* signature);
// The first of the signatures that obj declares as a method, or nullptr.
const char* first_method(const QObject* obj, std::initializer_list<const char*> signatures);
// "open_file" for "open_file(QString)".
QByteArray method_name(const char* signature);

// Calls the member on the caller's thread when obj declares it. Returns false
// when it is absent or Qt refuses the call.
template <class... Args>
bool invoke(QObject* obj, const char* signature, Args... args) {
    if (!has_method(obj, signature)) {
        return false;
    }
    return QMetaObject::invokeMethod(obj, method_name(signature).constData(), Qt::DirectConnection, args...);
}

}  // namespace brenvik::meta
