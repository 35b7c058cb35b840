#include "schedule/run.h"

#include "entry/runtime.h"
#include "image_task/tracker.h"
#include "schedule/housekeeping.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_timer.hpp>

#include <chrono>
#include <memory>

namespace tesvani::schedule {
namespace {

// One job: a wall-clock timer re-armed after each run of the body.
class Job : public std::enable_shared_from_this<Job> {
public:
    Job(entry::Runtime& runtime, Period period, std::function<void()> body)
        : runtime_(runtime), period_(period), body_(std::move(body)), timer_(runtime.io()) {}

    void arm() {
        // Not std::time: it reads a coarse clock that can lag the timer's clock and repeat a mark.
        auto next = next_run(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()), period_);
        timer_.expires_at(std::chrono::system_clock::from_time_t(next));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            // The body may block; it runs on the blocking pool, the timer on the I/O threads.
            self->runtime_.spawn_blocking([self] {
                self->body_();
                boost::asio::post(self->runtime_.io(), [self] { self->arm(); });
            });
        });
    }

private:
    entry::Runtime& runtime_;
    Period period_;
    std::function<void()> body_;
    boost::asio::system_timer timer_;
};

}  // namespace

std::time_t next_run(std::time_t now, Period period) {
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_isdst = -1;
    if (period == Period::TenSeconds) {
        local.tm_sec = local.tm_sec / 10 * 10 + 10;
    } else {
        local.tm_sec = 0;
        local.tm_min = local.tm_min / 10 * 10 + 10;
    }
    return std::mktime(&local);
}

void spawn_job(entry::Runtime& runtime, Period period, std::function<void()> body) {
    auto job = std::make_shared<Job>(runtime, period, std::move(body));
    boost::asio::post(runtime.io(), [job] { job->arm(); });
}

void run(entry::Runtime& runtime) {
    spawn_job(runtime, Period::TenSeconds, image_task::tracker::tick);
    spawn_job(runtime, Period::TenMinutes, housekeeping_job);
}

}  // namespace tesvani::schedule
