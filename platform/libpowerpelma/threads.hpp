#pragma once

// The library's threads: the task threads that serve the queue of
// AddTask_ext, and the immortal threads of the task table. They live until
// the process ends (or the simulator's stop call), and are stopped and
// joined at exit, before the process's static objects go.

#include "powerpelma.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bmc::powerpelma {

// Sets up `count` task threads, each started when the queue first needs
// it; false when they exist already.
bool startTaskThreads(int count);
bool taskThreadsRunning();
// Queues `job` for a task thread; false when there are none.
bool queueTask(std::function<void()> job);

// Starts one immortal thread per task; `done` runs once every thread has run
// its task once. False when they exist already.
struct ImmortalTask
{
    PowerTaskEntry entry;
    void* argument;
    std::string name;
};
bool startImmortalThreads(std::vector<ImmortalTask> tasks, std::function<void()> allRan);

// Sleeps for `period` unless the threads are being stopped; false when they are.
bool pause(std::chrono::nanoseconds period);

// Stops and joins every thread of the library; later calls may start them
// again.
void stopAll();

} // namespace bmc::powerpelma
