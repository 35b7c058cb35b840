/*
 * Runs two separate pools behind one object: I/O threads that share one io_context, and a Boost
 * thread pool for blocking work. The constructor starts both. Stopping only tells them to end; the
 * destructor stops again, which is harmless after an earlier stop, and then joins them.
 */
#include "entry/runtime.h"

#include "utils/cpus.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace tesvani::entry {

struct Runtime::Impl {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::jthread> threads;
    std::size_t blocking_threads;
    boost::asio::thread_pool blocking;

    explicit Impl(std::size_t blocking_threads)
        : blocking_threads(blocking_threads), blocking(blocking_threads) {}
};

namespace {
// The cores the program has are those it may run on (`taskset`, a container's cpuset).
unsigned cores() { return unsigned(utils::allowed_cpus()); }
}  // namespace

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(std::max(4u, cores()))) {
    if (threads == 0) threads = cores();
    // Without the guard each run() would return at once, as no handler is queued yet.
    impl_->guard.emplace(impl_->io.get_executor());
    for (unsigned i = 0; i < threads; ++i) {
        impl_->threads.emplace_back([this] { impl_->io.run(); });
    }
}

Runtime::~Runtime() {
    // Must come before the joins: the guard would otherwise keep the I/O threads in run() and the
    // destructor waiting.
    stop();
    impl_->threads.clear();
    impl_->blocking.join();
}

boost::asio::io_context& Runtime::io() { return impl_->io; }

std::size_t Runtime::io_threads() const { return impl_->threads.size(); }

std::size_t Runtime::blocking_threads() const { return impl_->blocking_threads; }

void Runtime::spawn_blocking(std::function<void()> work) { boost::asio::post(impl_->blocking, std::move(work)); }

void Runtime::stop() {
    impl_->guard.reset();
    impl_->io.stop();
    impl_->blocking.stop();
}

}  // namespace tesvani::entry
