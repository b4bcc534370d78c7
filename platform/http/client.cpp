// The HTTP client: one easy handle per request, run on a multi handle taken from a small pool so
// that connections are reused; a stop request wakes the wait at once.
#include "platform/http/client.hpp"

#include <curl/curl.h>

#include <mutex>
#include <system_error>
#include <vector>

#include "embedded/ca_certificates.hpp"
#include "platform/error/error.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::http {

namespace {

// Idle multi handles kept per client, each with its own connection cache.
constexpr std::size_t pool_size = 8;

void init_curl_once() {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) throw Error("could not initialise libcurl");
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200" alike.
std::uint16_t parse_status(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
    std::uint16_t status = 0;
    for (char c : line.substr(blank + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
    }
    return status;
}

struct Transfer {
    Transfer(const OnHead& head_callback, const OnChunk& chunk_callback, std::optional<std::size_t> limit,
             const std::stop_token& token)
        : on_head(head_callback), on_chunk(chunk_callback), max_body(limit), stop(token) {}

    const OnHead& on_head;
    const OnChunk& on_chunk;
    std::optional<std::size_t> max_body;
    const std::stop_token& stop;
    Head head;
    bool head_done = false;
    std::size_t received = 0;
    bool stopped = false;     // on_chunk asked for no more
    bool over_limit = false;  // the body passed max_body
    bool cancelled = false;   // the stop token fired
    std::exception_ptr failure;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (t.head_done) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            t.head = Head{};
            t.head.status = parse_status(line);
        } else if (line.empty()) {
            // Interim responses (1xx) are followed by the final status line.
            if (t.head.status >= 100 && t.head.status <= 199) return length;
            t.head_done = true;
            if (t.on_head) t.on_head(t.head);
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            t.head.headers.add(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        t.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (length == 0) return 0;
    if (t.max_body && length > *t.max_body - t.received) {
        t.over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t.received += length;
    try {
        if (!t.on_chunk(std::string_view(data, length))) {
            t.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        t.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.stop.stop_requested()) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Host and port of a URL for messages; the path and query may hold secrets and are left out.
std::string host_of(const std::string& url, bool with_port) {
    CURLU* parsed = curl_url();
    std::string out = "the server";
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            out = host;
            char* port = nullptr;
            if (with_port && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
                out += std::string(":") + port;
            curl_free(port);
        }
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return out;
}

Error transport_error(CURLcode code, CURL* easy, const std::string& url) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Error("URL scheme is not http or https");
    case CURLE_URL_MALFORMAT:
        return Error("invalid URL");
    case CURLE_COULDNT_RESOLVE_HOST:
        return Error("could not resolve host " + host_of(url, false));
    case CURLE_COULDNT_CONNECT: {
        std::string message = "could not connect to " + host_of(url, true);
        long os_error = 0;
        if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
            message += ": " + std::error_code(static_cast<int>(os_error), std::generic_category()).message();
        return Error(message);
    }
    case CURLE_OPERATION_TIMEDOUT:
        return Error("operation timed out");
    case CURLE_PEER_FAILED_VERIFICATION:
        return Error("the certificate of " + host_of(url, false) + " is not trusted");
    case CURLE_SSL_CONNECT_ERROR:
        return Error("TLS handshake with " + host_of(url, false) + " failed");
    default:
        return Error("HTTP exchange with " + host_of(url, false) + " failed: " + curl_easy_strerror(code));
    }
}

void check(CURLcode code) {
    if (code != CURLE_OK) throw Bug(std::string("libcurl option refused: ") + curl_easy_strerror(code));
}

}  // namespace

struct Client::State {
    Options options;
    std::string ca_pem;  // the blob handed to libcurl; empty means the system store alone

    std::mutex pool_mutex;
    std::vector<CURLM*> idle;

    ~State() {
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
    }

    CURLM* take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        CURLM* multi = curl_multi_init();
        if (!multi) throw Error("could not create an HTTP session");
        return multi;
    }

    void give_back(CURLM* multi) {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < pool_size)
            idle.push_back(multi);
        else
            curl_multi_cleanup(multi);
    }

    void configure(CURL* easy, const Request& request, const std::string& address, curl_slist* headers,
                   Transfer& transfer) const;
    Head perform(const Request& request, const OnHead& on_head, const OnChunk& on_chunk,
                 std::optional<std::size_t> max_body, const std::stop_token& stop);
};

void Client::State::configure(CURL* easy, const Request& request, const std::string& address, curl_slist* headers,
                              Transfer& transfer) const {
    check(curl_easy_setopt(easy, CURLOPT_URL, address.c_str()));
    check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    // A proxy's CONNECT reply would otherwise pass for the server's head.
    check(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count()))));
    const auto timeout = request.timeout() ? request.timeout() : options.timeout;
    check(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                           timeout ? static_cast<long>(std::max<std::int64_t>(1, timeout->count())) : 0L));

    if (options.certificates == Certificates::bundled) {
        check(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
        check(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    }
    if (!ca_pem.empty()) {
        curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_NOCOPY};
        check(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
    }

    const std::string& body = request.body();
    switch (request.method()) {
    case Method::get:
        check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
        break;
    case Method::delete_:
        check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"));
        if (body.empty()) break;
        [[fallthrough]];
    case Method::post:
    case Method::put:
    case Method::patch:
        if (request.method() != Method::post)
            check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(request.method()).data()));
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
        break;
    }
    check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers));

    check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line));
    check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
    check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    check(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress));
    check(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer));
}

namespace {

// The request's own header lines, then libcurl's defaults switched off: "Name:" removes one.
List header_lines(const Request& request) {
    List list;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw Error("out of memory for HTTP headers");
        list.release();
        list.reset(next);
    };
    const Headers& headers = request.headers();
    for (const auto& field : headers.fields())
        // "Name;" is how libcurl sends a header with an empty value.
        append(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    for (const char* name : {"Accept", "Expect", "Content-Type"})
        if (!headers.contains(name)) append(std::string(name) + ":");
    return list;
}

}  // namespace

Head Client::State::perform(const Request& request, const OnHead& on_head, const OnChunk& on_chunk,
                            std::optional<std::size_t> max_body, const std::stop_token& stop) {
    if (options.on_request) options.on_request(request);
    if (stop.stop_requested()) throw Error("request cancelled");
    // libcurl gets the serialisation of our own parse, never the caller's text: two URL readers
    // that disagree about the authority ("127.0.0.1\@other") would check one host and reach another.
    std::string address;
    try {
        address = url::Url::parse(request.url()).text();
    } catch (const Error&) {
        throw Error("invalid URL");
    }
    Transfer transfer(on_head, on_chunk, max_body, stop);
    Easy easy(curl_easy_init());
    if (!easy) throw Error("could not create an HTTP request");
    const List headers = header_lines(request);
    configure(easy.get(), request, address, headers.get(), transfer);

    CURLM* multi = take();
    struct Lease {
        State& state;
        CURLM* multi;
        CURL* easy;
        bool added = false;
        ~Lease() {
            if (added) curl_multi_remove_handle(multi, easy);
            state.give_back(multi);
        }
    } lease{*this, multi, easy.get()};
    if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) throw Error("could not start the HTTP request");
    lease.added = true;

    CURLcode code = CURLE_OK;
    {
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            CURLMcode status = curl_multi_perform(multi, &running);
            if (status == CURLM_OK && running == 0) break;
            if (status == CURLM_OK && stop.stop_requested()) {
                transfer.cancelled = true;
                break;
            }
            if (status == CURLM_OK) status = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (status != CURLM_OK) throw Error(std::string("HTTP transfer failed: ") + curl_multi_strerror(status));
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) code = message->data.result;

    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.stopped) return std::move(transfer.head);
    if (transfer.over_limit)
        throw BodyTooLarge("response body exceeds the limit of " + std::to_string(*max_body) + " bytes");
    if (transfer.cancelled || code == CURLE_ABORTED_BY_CALLBACK) throw Error("request cancelled");
    if (code != CURLE_OK) throw transport_error(code, easy.get(), address);
    return std::move(transfer.head);
}

Client::Client(Options options) : state_(std::make_unique<State>()) {
    init_curl_once();
    state_->options = std::move(options);
    if (state_->options.certificates == Certificates::bundled)
        state_->ca_pem = std::string(embedded::ca_certificates());
    if (!state_->options.extra_ca_pem.empty()) {
        if (!state_->ca_pem.empty()) state_->ca_pem += '\n';
        state_->ca_pem += state_->options.extra_ca_pem;
    }
}

Client::~Client() = default;

Response Client::send(const Request& request, std::stop_token stop) const {
    Response response;
    const OnChunk collect = [&response](std::string_view chunk) {
        response.body.append(chunk);
        return true;
    };
    static_cast<Head&>(response) =
        state_->perform(request, {}, collect, request.max_body().value_or(default_max_body), stop);
    return response;
}

Head Client::stream(const Request& request, const OnHead& on_head, const OnChunk& on_chunk,
                    std::stop_token stop) const {
    return state_->perform(request, on_head, on_chunk, request.max_body(), stop);
}

}  // namespace pellumbrax::http
