#include "inference/curl_transfer_p.h"

#include "core/settings.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>

namespace brenvik::detail {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long to_ms(double seconds) { return std::max(1L, static_cast<long>(std::ceil(seconds * 1000.0))); }

}  // namespace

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
    double silence_limit;
    const BodySink* sink = nullptr;
    long status = 0;
    bool stopped = false;
    std::exception_ptr failure;
};

CurlTransfer::Impl::Impl(const std::string& url, const Headers& headers, const Timeouts& timeouts)
    : silence_limit(std::max(timeouts.read, timeouts.write)) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy.reset(curl_easy_init());
    multi.reset(curl_multi_init());
    if (!easy || !multi) return;
    error[0] = '\0';
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    header_list.reset(list);

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts.connect));
    curl_easy_setopt(h, CURLOPT_USERAGENT, ("BrenvikStudioQt/" + APP_VERSION).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

curl_off_t CurlTransfer::Impl::progress_bytes() const {
    curl_off_t down = 0, up = 0;
    long header = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy.get(), CURLINFO_HEADER_SIZE, &header);
    return down + up + header;
}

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
    result.detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
}

std::size_t CurlTransfer::Impl::on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t total = size * count;
    try {
        if (self->status == 0) curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &self->status);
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

void CurlTransfer::post(std::string body) {
    impl_->body = std::move(body);
    if (!impl_->easy) return;
    CURL* h = impl_->easy.get();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, impl_->body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl_->body.size()));
}

void CurlTransfer::use_method(const std::string& method) {
    if (impl_->easy) curl_easy_setopt(impl_->easy.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
}

TransferResult CurlTransfer::run(const BodySink& sink, const KeepGoing& keep_going) {
    Impl& d = *impl_;
    TransferResult result;
    if (!d.ready()) {
        result.detail = "could not set up the HTTP client";
        return result;
    }
    d.sink = &sink;
    CURL* h = d.easy.get();
    curl_multi_add_handle(d.multi.get(), h);
    auto last_activity = Clock::now();
    curl_off_t last_progress = -1;
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (true) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(d.multi.get(), &running);
        if (mc != CURLM_OK) {
            result.detail = curl_multi_strerror(mc);
            break;
        }
        if (d.stopped || d.failure) {
            result.outcome = TransferOutcome::Stopped;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(d.multi.get(), &queued)) {
                if (msg->msg == CURLMSG_DONE) code = msg->data.result;
            }
            finished = true;
            break;
        }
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
        curl_multi_poll(d.multi.get(), nullptr, 0, POLL_MS, nullptr);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    curl_multi_remove_handle(d.multi.get(), h);
    d.sink = nullptr;
    if (d.failure) std::rethrow_exception(d.failure);
    if (finished) d.classify(code, result);
    return result;
}

std::string CurlTransfer::content_type() const {
    const char* type = nullptr;
    if (impl_->easy) curl_easy_getinfo(impl_->easy.get(), CURLINFO_CONTENT_TYPE, &type);
    return type != nullptr ? std::string(type) : std::string();
}

std::string CurlTransfer::response_header(const char* name) const {
    curl_header* header = nullptr;
    if (!impl_->easy || curl_easy_header(impl_->easy.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
        return {};
    }
    return header->value;
}

}  // namespace brenvik::detail
