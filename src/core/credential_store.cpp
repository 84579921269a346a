/*
 * Keeps one API key in the desktop's Secret Service through libsecret, which is loaded at run
 * time. Each public method of the store takes the instance mutex, settles whether the service can
 * be used, and then makes a synchronous libsecret call that a watchdog thread can cancel. A failed
 * call marks the instance unavailable, so later calls return without touching D-Bus. A
 * process-wide slot under its own mutex holds the store in use, which is created on first request
 * and can be replaced.
 */
#include "core/credential_store.h"

#include "core/logging.h"
#include "core/run_time_library.h"

#include <spdlog/spdlog.h>

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace brenvik {

namespace {

constexpr auto CALL_TIMEOUT = std::chrono::seconds(2);
constexpr const char* SCHEMA_NAME = "example.brenvik.StudioQt";
constexpr const char* ACCOUNT_ATTRIBUTE = "account";
constexpr const char* ACCOUNT_VALUE = "api_key";
constexpr const char* ENTRY_LABEL = "Brenvik Studio Qt API key";

const std::shared_ptr<spdlog::logger>& store_log() {
    static const auto instance = logger("brenvik_studio.config.credential_store");
    return instance;
}

// Static because libsecret is handed a pointer to it. The zeroed rest of the attribute array gives
// a null name after the single entry, which ends the list.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = SCHEMA_NAME;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = ACCOUNT_ATTRIBUTE;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

// libsecret, loaded at the first use of the store: a run that never asks
// for a key (the headless runner without a session bus, `--help`) does not
// map it and the GLib and D-Bus stack beneath it. Only the header's types
// are used at build time.
struct Libsecret {
    decltype(&secret_service_get_sync) service_get = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;

    bool loaded() const {
        return service_get && lookup && store && clear && password_free && cancellable_new && cancellable_cancel &&
               object_unref && error_free;
    }
};

// Null when the library or one of its functions is missing.
const Libsecret* libsecret() {
    // The static initialiser runs once even when several threads arrive together, and a failed
    // load is remembered as null rather than tried again.
    static const Libsecret* const instance = []() -> const Libsecret* {
        void* handle = open_run_time_library("libsecret-1.so.0");
        if (handle == nullptr) return nullptr;
        static Libsecret api;
        bind_run_time_symbol(handle, "secret_service_get_sync", api.service_get);
        bind_run_time_symbol(handle, "secret_password_lookup_sync", api.lookup);
        bind_run_time_symbol(handle, "secret_password_store_sync", api.store);
        bind_run_time_symbol(handle, "secret_password_clear_sync", api.clear);
        bind_run_time_symbol(handle, "secret_password_free", api.password_free);
        bind_run_time_symbol(handle, "g_cancellable_new", api.cancellable_new);
        bind_run_time_symbol(handle, "g_cancellable_cancel", api.cancellable_cancel);
        bind_run_time_symbol(handle, "g_object_unref", api.object_unref);
        bind_run_time_symbol(handle, "g_error_free", api.error_free);
        // One missing symbol rejects the whole table, so code that goes through lib() needs no
        // null check per function.
        if (!api.loaded()) {
            store_log()->debug("libsecret lacks a function it should have");
            return nullptr;
        }
        return &api;  // the library stays loaded for the process
    }();
    return instance;
}

// Only called once libsecret() has loaded.
const Libsecret& lib() { return *libsecret(); }

// A GCancellable that a watchdog thread cancels once the time limit has
// passed, so that a Secret Service that never answers cannot hang the caller.
class BoundedCall {
public:
    // The thread starts in the constructor body, when the mutex, condition variable and flags it
    // uses have all been initialised.
    BoundedCall() : cancellable_(lib().cancellable_new()) {
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate makes spurious wake-ups harmless and covers a call that finished
            // before the wait began. A call that takes 50 ms ends the wait then; only after the
            // full two seconds without finished_ does the branch run.
            if (!done_cv_.wait_for(lock, CALL_TIMEOUT, [this] { return finished_; })) {
                // Set before the cancel, so a caller whose call returns because of the
                // cancellation reads true from timed_out().
                timed_out_ = true;
                lib().cancellable_cancel(cancellable_);
            }
        });
    }
    // The order matters: the flag changes under the lock so that the wake-up cannot be missed, the
    // join waits for a watchdog that may be cancelling just now, and only then is the cancellable
    // released.
    ~BoundedCall() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_cv_.notify_all();
        watchdog_.join();
        lib().object_unref(cancellable_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool timed_out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timed_out_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool finished_ = false;
    bool timed_out_ = false;
    std::thread watchdog_;
};

// Owns the GError a libsecret call may set through the pointer to its field. The text from
// message() belongs to that error, so it must be used before the guard goes out of scope.
struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() {
        if (error != nullptr) lib().error_free(error);
    }
    const char* message() const { return error != nullptr ? error->message : "unknown error"; }
};

bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address != nullptr && *address != '\0';
}

// The Secret Service over D-Bus. One instance per process (see
// credential_store()), so its "unavailable" verdict holds for the process:
// after one failed or timed-out call it is not asked again.
class SecretServiceStore final : public CredentialStore {
public:
    // May block up to the time limit while the service is first asked; once a verdict is stored,
    // it is returned directly.
    bool available() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return probe_locked();
    }

    std::optional<std::string> get_api_key() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!probe_locked()) return std::nullopt;
        BoundedCall call;
        ErrorGuard error;
        gchar* secret = lib().lookup(schema(), call.cancellable(), &error.error, ACCOUNT_ATTRIBUTE,
                                                    ACCOUNT_VALUE, nullptr);
        // A null secret has two meanings, so the error is looked at first: with an error the store
        // is given up, without one there is simply no entry and the store stays available.
        if (error.error != nullptr) {
            give_up("read", error.message());
            return std::nullopt;
        }
        if (secret == nullptr) return std::nullopt;
        std::string key(secret);
        lib().password_free(secret);
        return key;
    }

    bool set_api_key(const std::string& key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!probe_locked()) return false;
        BoundedCall call;
        ErrorGuard error;
        // The attributes are the same pair that lookup and clear use, so storing again updates the
        // entry instead of adding a second one. The closing nullptr ends the variadic list of
        // names and values.
        const gboolean stored =
            lib().store(schema(), SECRET_COLLECTION_DEFAULT, ENTRY_LABEL, key.c_str(),
                                       call.cancellable(), &error.error, ACCOUNT_ATTRIBUTE, ACCOUNT_VALUE, nullptr);
        if (!stored) {
            give_up("store", error.message());
            return false;
        }
        return true;
    }

    bool erase_api_key() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!probe_locked()) return false;
        BoundedCall call;
        ErrorGuard error;
        // FALSE without an error only means there was no entry.
        lib().clear(schema(), call.cancellable(), &error.error, ACCOUNT_ATTRIBUTE, ACCOUNT_VALUE,
                                   nullptr);
        if (error.error != nullptr) {
            give_up("clear", error.message());
            return false;
        }
        return true;
    }

private:
    enum class State { UNKNOWN, AVAILABLE, UNAVAILABLE };

    // The caller must hold mutex_, which guards state_. The mutex is not recursive, so the other
    // methods call this and not available(), which would lock it again.
    bool probe_locked() {
        if (state_ != State::UNKNOWN) return state_ == State::AVAILABLE;
        if (!session_bus_configured()) {
            // Checked each time rather than remembered: the environment may
            // gain a session bus later (tests do exactly that).
            store_log()->debug("no D-Bus session bus; credential store unavailable");
            return false;
        }
        if (libsecret() == nullptr) {
            state_ = State::UNAVAILABLE;
            return false;
        }
        BoundedCall call;
        ErrorGuard error;
        SecretService* service = lib().service_get(SECRET_SERVICE_NONE, call.cancellable(), &error.error);
        if (service == nullptr) {
            state_ = State::UNAVAILABLE;
            store_log()->debug("Secret Service unavailable: {}",
                               call.timed_out() ? "no answer in time" : error.message());
            return false;
        }
        // Only the fact of an answer counts. The reference is dropped here, since the lookup,
        // store and clear calls are made without a service object.
        lib().object_unref(service);
        state_ = State::AVAILABLE;
        return true;
    }

    // Also needs mutex_ held. Nothing leads back from UNAVAILABLE within an instance; only a newly
    // made store starts at UNKNOWN again.
    void give_up(const char* what, const char* message) {
        state_ = State::UNAVAILABLE;
        store_log()->warn("credential store could not {} the API key ({}); not using it again", what, message);
    }

    std::mutex mutex_;
    State state_ = State::UNKNOWN;
};

std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out the slot itself, not a copy, so store_mutex() must be held for as long as the
// reference is used.
std::shared_ptr<CredentialStore>& store_slot() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

// The caller gets shared ownership, so a store replaced meanwhile lives on until its last user
// lets go.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard<std::mutex> lock(store_mutex());
    if (!store_slot()) store_slot() = make_secret_service_store();
    return store_slot();
}

// A null store empties the slot, and the next credential_store() call then makes a new Secret
// Service store.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard<std::mutex> lock(store_mutex());
    store_slot() = std::move(store);
}

}  // namespace brenvik
