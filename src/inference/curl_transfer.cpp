/*
 * Performs one HTTP exchange through libcurl functions bound at run time. Constructing a
 * CurlTransfer prepares the handles and headers, post() and use_method() may then adjust the
 * request, and run() drives it on the calling thread until it completes, fails, is stopped or
 * falls silent. Body bytes go from libcurl to on_write() and on to the caller's sink, while flags
 * in Impl carry a stop or an exception back to the loop in run(). The response headers can be
 * asked for once run() has returned. If the library could not be loaded, the handles stay null and
 * run() reports that instead of starting.
 */
#include "inference/curl_transfer_p.h"

#include "core/run_time_library.h"
#include "core/settings.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

namespace brenvik::detail {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl, loaded at the first request: a run that sends none (`--help`,
// listing chats, undo) does not map it and the TLS, LDAP and Kerberos
// libraries it needs. Only the header's types are used at build time.
struct Libcurl {
    // decltype takes the signature from the curl header without evaluating the name, so these
    // members create no link-time reference to libcurl.
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_header) easy_header = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;

    // One missing function counts as no library at all, so code that goes through api() never has
    // to test a single pointer.
    bool loaded() const { return easy_cleanup && easy_getinfo && easy_header && easy_init && easy_setopt && easy_strerror && global_init && multi_add_handle && multi_cleanup && multi_info_read && multi_init && multi_perform && multi_poll && multi_remove_handle && multi_strerror && slist_append && slist_free_all; }
};

// Null when the library (or a function of it) is missing; initialised once.
const Libcurl* libcurl() {
    // The static initialiser runs once even when several threads arrive together, and a null
    // result is kept too: a failed load is not tried again in this process.
    static const Libcurl* const instance = []() -> const Libcurl* {
        void* handle = open_run_time_library("libcurl.so.4");
        if (handle == nullptr) return nullptr;
        static Libcurl api;
        bind_run_time_symbol(handle, "curl_easy_cleanup", api.easy_cleanup);
        bind_run_time_symbol(handle, "curl_easy_getinfo", api.easy_getinfo);
        bind_run_time_symbol(handle, "curl_easy_header", api.easy_header);
        bind_run_time_symbol(handle, "curl_easy_init", api.easy_init);
        bind_run_time_symbol(handle, "curl_easy_setopt", api.easy_setopt);
        bind_run_time_symbol(handle, "curl_easy_strerror", api.easy_strerror);
        bind_run_time_symbol(handle, "curl_global_init", api.global_init);
        bind_run_time_symbol(handle, "curl_multi_add_handle", api.multi_add_handle);
        bind_run_time_symbol(handle, "curl_multi_cleanup", api.multi_cleanup);
        bind_run_time_symbol(handle, "curl_multi_info_read", api.multi_info_read);
        bind_run_time_symbol(handle, "curl_multi_init", api.multi_init);
        bind_run_time_symbol(handle, "curl_multi_perform", api.multi_perform);
        bind_run_time_symbol(handle, "curl_multi_poll", api.multi_poll);
        bind_run_time_symbol(handle, "curl_multi_remove_handle", api.multi_remove_handle);
        bind_run_time_symbol(handle, "curl_multi_strerror", api.multi_strerror);
        bind_run_time_symbol(handle, "curl_slist_append", api.slist_append);
        bind_run_time_symbol(handle, "curl_slist_free_all", api.slist_free_all);
        if (!api.loaded()) return nullptr;
        // Has to come before any handle is made; inside the static initialiser it cannot run twice
        // or concurrently from here.
        api.global_init(CURL_GLOBAL_DEFAULT);
        return &api;  // stays loaded for the process
    }();
    return instance;
}

// Only called once libcurl() has loaded (a transfer without it never starts).
const Libcurl& api() { return *libcurl(); }

// unique_ptr calls a deleter only for a non-null pointer, and such a pointer exists only after
// libcurl loaded, so api() is valid in all three deleters.
struct EasyDeleter {
    void operator()(CURL* h) const { api().easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { api().multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { api().slist_free_all(l); }
};

// Rounds up and never returns 0, because libcurl reads a connect timeout of 0 as its own long
// default. So 2.5 gives 2500, while 0.0004 and 0 both give 1.
long to_ms(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000.0))); }

}  // namespace

bool open_curl() { return libcurl() != nullptr; }

// libcurl keeps raw pointers to this object, its error buffer, its header list and its body, so it
// must stay at one address; CurlTransfer holds it by unique_ptr for that.
struct CurlTransfer::Impl {
    Impl(const std::string& url, const Headers& headers, const Timeouts& timeouts);

    bool ready() const { return easy && multi && header_list; }
    curl_off_t progress_bytes() const;
    void classify(CURLcode code, TransferResult& result) const;
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);

    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    // Longest time in seconds without any byte moving before run() gives up; it is not a limit on
    // the whole transfer.
    double silence_limit;
    const BodySink* sink = nullptr;
    // These three are set while the transfer runs and nothing resets them, so an object serves one
    // run.
    long status = 0;
    bool stopped = false;
    std::exception_ptr failure;
};

// Any early return leaves a handle null, which ready() detects later. One silence limit covers
// both directions: a read timeout of 120 and a write timeout of 30 give 120.
CurlTransfer::Impl::Impl(const std::string& url, const Headers& headers, const Timeouts& timeouts)
    : silence_limit(std::max(timeouts.read, timeouts.write)) {
    if (libcurl() == nullptr) return;
    easy.reset(api().easy_init());
    multi.reset(api().multi_init());
    if (!easy || !multi) return;
    error[0] = '\0';
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = api().slist_append(list, (name + ": " + value).c_str());
    list = api().slist_append(list, "Expect:");  // no 100-continue round trip
    // libcurl does not copy the list, so it is owned here for as long as the handle may use it.
    header_list.reset(list);

    CURL* h = easy.get();
    api().easy_setopt(h, CURLOPT_URL, url.c_str());
    api().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    api().easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back as a plain 3xx answer, so the request headers, credentials
    // included, are not sent on to another address.
    api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Together with the next option this gives each transfer its own connection: none is taken
    // from a pool and none is left behind.
    api().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    api().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts.connect));
    api().easy_setopt(h, CURLOPT_USERAGENT, ("BrenvikStudioQt/" + APP_VERSION).c_str());
    api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    api().easy_setopt(h, CURLOPT_WRITEDATA, this);
}

// Headers count as well as body bytes in both directions, so a long upload or a server that has
// sent only headers is not taken for silence.
curl_off_t CurlTransfer::Impl::progress_bytes() const {
    curl_off_t down = 0, up = 0;
    long header = 0;
    api().easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
    api().easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    api().easy_getinfo(easy.get(), CURLINFO_HEADER_SIZE, &header);
    return down + up + header;
}

// Only for a transfer that libcurl itself ended. An HTTP error status still arrives as CURLE_OK,
// so a 404 is Completed and the caller must look at the status. The error buffer is preferred for
// the detail as it is more specific, but it can be empty.
void CurlTransfer::Impl::classify(CURLcode code, TransferResult& result) const {
    switch (code) {
        case CURLE_OK:
            result.outcome = TransferOutcome::Completed;
            return;
        case CURLE_OPERATION_TIMEDOUT:
            result.outcome = TransferOutcome::TimedOut;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            result.outcome = TransferOutcome::ConnectFailed;
            break;
        default:
            result.outcome = TransferOutcome::Failed;
            break;
    }
    result.detail = error[0] != '\0' ? std::string(error) : std::string(api().easy_strerror(code));
}

// Returning less than the given size makes libcurl abort. The status is known by now because
// headers precede the body, and it is looked up just until it is non-zero.
std::size_t CurlTransfer::Impl::on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t total = size * count;
    try {
        if (self->status == 0) api().easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &self->status);
        if ((*self->sink)(self->status, std::string_view(data, total))) return total;
        self->stopped = true;
    } catch (...) {
        // Never let an exception cross libcurl; rethrown by run().
        self->failure = std::current_exception();
    }
    return 0;  // ends the transfer
}

CurlTransfer::CurlTransfer(const std::string& url, const Headers& headers, const Timeouts& timeouts)
    : impl_(std::make_unique<Impl>(url, headers, timeouts)) {}

CurlTransfer::~CurlTransfer() = default;

// CURLOPT_POSTFIELDS stores only the pointer, hence the copy kept in Impl. The explicit size lets
// a body with a zero byte go out whole.
void CurlTransfer::post(std::string body) {
    impl_->body = std::move(body);
    if (!impl_->easy) return;
    CURL* h = impl_->easy.get();
    api().easy_setopt(h, CURLOPT_POST, 1L);
    api().easy_setopt(h, CURLOPT_POSTFIELDS, impl_->body.c_str());
    api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl_->body.size()));
}

// Replaces only the method word; whether a body is sent still depends on post().
void CurlTransfer::use_method(const std::string& method) {
    if (impl_->easy) api().easy_setopt(impl_->easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
}

TransferResult CurlTransfer::run(const BodySink& sink, const KeepGoing& keep_going) {
    Impl& d = *impl_;
    TransferResult result;
    if (!d.ready()) {
        result.detail = libcurl() == nullptr ? "the HTTP library (libcurl) could not be loaded"
                                              : "could not set up the HTTP client";
        return result;
    }
    d.sink = &sink;
    CURL* h = d.easy.get();
    api().multi_add_handle(d.multi.get(), h);
    auto last_activity = Clock::now();
    // No real count is negative, so the first pass always registers as progress and starts the
    // silence clock.
    curl_off_t last_progress = -1;
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (true) {
        int running = 0;
        const CURLMcode mc = api().multi_perform(d.multi.get(), &running);
        if (mc != CURLM_OK) {
            result.detail = api().multi_strerror(mc);
            break;
        }
        // Must precede the running == 0 test: an abort from on_write() also ends the transfer, and
        // would otherwise be classified as a failed write instead of Stopped.
        if (d.stopped || d.failure) {
            result.outcome = TransferOutcome::Stopped;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* msg = api().multi_info_read(d.multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) code = msg->data.result;
            }
            finished = true;
            break;
        }
        // Asked once per pass, after libcurl has worked, so a transfer that has just finished is
        // reported as finished even if a stop was wanted.
        if (keep_going && !keep_going()) {
            result.outcome = TransferOutcome::Stopped;
            break;
        }
        const curl_off_t progress = d.progress_bytes();
        const auto now = Clock::now();
        if (progress != last_progress) {
            last_progress = progress;
            last_activity = now;
        } else if (std::chrono::duration<double>(now - last_activity).count() > d.silence_limit) {
            result.outcome = TransferOutcome::TimedOut;
            result.detail = "no data from the server for " + float_text(d.silence_limit) + " seconds";
            break;
        }
        // Wakes early on socket activity and otherwise after POLL_MS, which bounds how late a stop
        // or a silence is noticed.
        api().multi_poll(d.multi.get(), nullptr, 0, POLL_MS, nullptr);
    }
    // Read on every way out of the loop, so a stopped or timed-out transfer still reports a status
    // that had arrived, or 0 if none had.
    api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    api().multi_remove_handle(d.multi.get(), h);
    // The sink belongs to the caller and may be gone after this call.
    d.sink = nullptr;
    // Thrown only after the handle has left the multi handle, so the destructors find both
    // detached.
    if (d.failure) std::rethrow_exception(d.failure);
    if (finished) d.classify(code, result);
    return result;
}

// The text belongs to the easy handle, so it is copied; empty when the server sent no such header.
std::string CurlTransfer::content_type() const {
    const char* type = nullptr;
    if (impl_->easy) api().easy_getinfo(impl_->easy.get(), CURLINFO_CONTENT_TYPE, &type);
    return type != nullptr ? std::string(type) : std::string();
}

// Index 0 and request -1 select the first header of that name in the latest response; CURLH_HEADER
// leaves out trailers and interim 1xx headers. A missing header and an empty one both give an
// empty string.
std::string CurlTransfer::response_header(const char* name) const {
    curl_header* header = nullptr;
    if (!impl_->easy || api().easy_header(impl_->easy.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
        return {};
    }
    return header->value;
}

}  // namespace brenvik::detail
