#pragma once

#include "database/database.h"
#include "event/event.h"
#include "image_task/pool/analysis_fixture.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesvani::test {

// An analysis library that is also the process-wide database, with the events it reports.
class TaskLibrary : public AnalysisLibrary {
protected:
    void SetUp() override {
        AnalysisLibrary::SetUp();
        url_.emplace("TESVANI_DATABASE_URL", db_.url(true));
        ASSERT_TRUE(database::init());
        event::set_websocket_sink([this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard hold(mutex_);
            events_.emplace_back(std::string(name), payload);
        });
    }
    void TearDown() override {
        event::set_websocket_sink({});
        ASSERT_TRUE(database::database_close());
        url_.reset();
    }

    //! The payloads of the events of one name so far.
    std::vector<nlohmann::json> events(const std::string& name) {
        std::lock_guard hold(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& [n, payload] : events_) {
            if (n == name) out.push_back(payload);
        }
        return out;
    }
    //! The "common" payloads of one task.
    std::vector<nlohmann::json> common(const std::string& task) {
        std::vector<nlohmann::json> out;
        for (auto& payload : events("common")) {
            if (payload["name"] == task) out.push_back(payload);
        }
        return out;
    }
    //! Waits (at most 60 s) until `n` done events of the task arrived.
    bool wait_done(const std::string& task, std::size_t n) {
        return wait([&] {
            std::size_t done = 0;
            for (auto& p : common(task)) done += p["status"] == 2;
            return done >= n;
        });
    }
    template <typename F>
    bool wait(F ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::optional<ScopedEnv> url_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;  // guarded by mutex_
};

}  // namespace tesvani::test
