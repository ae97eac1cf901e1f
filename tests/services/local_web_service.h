/*
 * Runs an httplib server on its own thread and lets a test both script the answers and read back
 * what arrived. The constructor returns once the server is running; from then on server threads
 * append to the request list and read the handler while the test's thread reads or replaces them,
 * so both sit behind one mutex. Destruction stops the server and joins the thread.
 */
#pragma once
// A web service on 127.0.0.1 (an ephemeral port) for the tests of the
// requests: it records every request and answers through a handler the test
// can change at any time.

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace services::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string target;  // path and raw query
    httplib::Headers headers;
    std::string body;

    // httplib compares header names without regard to case. An absent header and one with an empty
    // value both give an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class LocalWebService {
public:
    using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

    LocalWebService() {
        auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            SeenRequest seen{request.method, request.path, request.target, request.headers, request.body};
            Handler handler;
            {
                // The handler is copied out and called after the lock is released, so it may
                // itself call set_handler() or requests() without deadlocking on the non-recursive
                // mutex. A request already past this block keeps the old handler.
                std::lock_guard lock(mutex_);
                requests_.push_back(seen);
                handler = handler_;
            }
            if (handler) {
                handler(seen, response);
            } else {
                response.status = 404;
            }
        };
        // httplib sends HEAD requests to Get handlers too; they are recorded as HEAD, so
        // count("GET") leaves them out.
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LocalWebService() {
        server_.stop();
        thread_.join();
    }
    LocalWebService(const LocalWebService&) = delete;
    LocalWebService& operator=(const LocalWebService&) = delete;

    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(const std::string& method) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& request : requests_) n += request.method == method ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    Handler handler_;
};

}  // namespace services::testing
