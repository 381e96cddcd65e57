#include "threads.hpp"

#include "boardroot/boardroot.hpp"
#include "powerpelma_sim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace bmc::powerpelma {

namespace {

struct Threads
{
    std::mutex mutex;
    std::condition_variable wake; // the threads are being stopped (pauses wait on it)
    std::condition_variable work; // a task was queued (only task threads wait on it)
    bool stopping = false;
    std::deque<std::function<void()>> queue;
    // The task threads asked for, started as the queue needs them: a
    // process whose queue rarely holds a task keeps one or two of them, not
    // their every stack.
    std::size_t taskThreads = 0;
    std::size_t idle = 0; // task threads waiting for work
    std::vector<std::thread> workers;
    std::vector<std::thread> immortals;
    bool exitHook = false;
};

// Never freed: a thread may still be finishing when the process exits.
Threads& threads()
{
    static auto* t = new Threads;
    return *t;
}

void atExit()
{
    stopAll();
}

void hookExit(Threads& t)
{
    if (!t.exitHook) {
        t.exitHook = true;
        std::atexit(atExit);
    }
}

void serveQueue()
{
    auto& t = threads();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(t.mutex);
            ++t.idle;
            t.work.wait(lock, [&] { return t.stopping || !t.queue.empty(); });
            --t.idle;
            if (t.stopping) {
                return;
            }
            job = std::move(t.queue.front());
            t.queue.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "libpowerpelma: task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "libpowerpelma: task failed\n");
        }
    }
}

} // namespace

bool pause(std::chrono::nanoseconds period)
{
    auto& t = threads();
    std::unique_lock lock(t.mutex);
    return !t.wake.wait_for(lock, period, [&] { return t.stopping; });
}

bool startTaskThreads(int count)
{
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    if (t.taskThreads > 0 || count < 1) {
        return false;
    }
    hookExit(t);
    t.taskThreads = static_cast<std::size_t>(count);
    return true;
}

bool taskThreadsRunning()
{
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    return t.taskThreads > 0 && !t.stopping;
}

bool queueTask(std::function<void()> job)
{
    auto& t = threads();
    {
        std::lock_guard lock(t.mutex);
        if (t.taskThreads == 0 || t.stopping) {
            return false;
        }
        t.queue.push_back(std::move(job));
        // One more task thread when the tasks waiting outnumber the idle
        // ones (an idle one already woken still counts as idle until it
        // takes its task).
        if (t.queue.size() > t.idle && t.workers.size() < t.taskThreads) {
            try {
                t.workers.emplace_back(serveQueue);
            } catch (const std::system_error& e) {
                if (t.workers.empty()) {
                    t.queue.pop_back();
                    std::fprintf(stderr, "libpowerpelma: no task thread: %s\n", e.what());
                    return false;
                }
                // The threads there are serve it.
            }
        }
    }
    t.work.notify_one();
    return true;
}

bool startImmortalThreads(std::vector<ImmortalTask> tasks, std::function<void()> allRan)
{
    auto& t = threads();
    std::lock_guard lock(t.mutex);
    if (!t.immortals.empty()) {
        return false;
    }
    hookExit(t);
    auto remaining = std::make_shared<std::atomic<std::size_t>>(tasks.size());
    auto done = std::make_shared<std::function<void()>>(std::move(allRan));
    for (auto& task : tasks) {
        t.immortals.emplace_back([task, remaining, done] {
            bool first = true;
            do {
                try {
                    task.entry(task.argument);
                } catch (...) {
                    std::fprintf(stderr, "libpowerpelma: task %s failed\n", task.name.c_str());
                }
                if (first) {
                    first = false;
                    if (remaining->fetch_sub(1) == 1) {
                        (*done)();
                    }
                }
            } while (pause(bmc::scaled(std::chrono::seconds(1))));
        });
    }
    return true;
}

void stopAll()
{
    auto& t = threads();
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(t.mutex);
        t.stopping = true;
        for (auto& w : t.workers) {
            joining.push_back(std::move(w));
        }
        for (auto& w : t.immortals) {
            joining.push_back(std::move(w));
        }
        t.workers.clear();
        t.immortals.clear();
        t.queue.clear();
        t.taskThreads = 0;
    }
    t.wake.notify_all();
    t.work.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& w : joining) {
        if (w.get_id() == self) {
            w.detach(); // stopping from one of our own threads
        } else if (w.joinable()) {
            w.join();
        }
    }
    std::lock_guard lock(t.mutex);
    t.stopping = false;
}

} // namespace bmc::powerpelma

extern "C" void powerpelma_sim_stop(void)
{
    bmc::powerpelma::stopAll();
}
