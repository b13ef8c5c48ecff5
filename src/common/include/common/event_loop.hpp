#pragma once
// The event loop a thread runs, if it runs one. Code on that thread may hang
// its own I/O onto the loop instead of handing it to a thread of its own,
// which would have to be woken for every step (the Redis connections of the
// HTTP server's I/O threads).
#include <functional>
#include <mutex>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace common {

class EventLoop {
public:
    // ioc must be run by one thread only, and outlive this object.
    explicit EventLoop(boost::asio::io_context& ioc) : ioc_(ioc) {}
    ~EventLoop() { end(); }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& context() const { return ioc_; }

    // f runs when the loop ends: once no thread runs it any more, before
    // its io_context goes. What was hung onto the loop is given up there.
    void atEnd(std::function<void()> f);
    // Ends the loop (runs the atEnd functions); later calls do nothing.
    void end();

    // The loop the calling thread runs, or null.
    static EventLoop* current();

    // Marks the calling thread as the one running loop, while it lives.
    class Running {
    public:
        explicit Running(EventLoop& loop);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        EventLoop* previous_;
    };

private:
    boost::asio::io_context& ioc_;
    std::mutex mu_;
    std::vector<std::function<void()>> atEnd_;
    bool ended_ = false;
};

}  // namespace common
