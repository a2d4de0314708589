#pragma once
// One thread that runs posted tasks one at a time, in posting order: the app
// bridge's worker, on which every registration change and every send runs.
// post may come from any thread; start and stop from the owner's thread.
#include <functional>

#include "foundation/BlockingQueue.h"
#include "foundation/OwnedThread.h"

namespace Brevant {

class Worker {
public:
    using Task = std::function<void()>;

    Worker();
    // stop.
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread, which runs `init`, then the tasks, then `exit`, each
    // inside a guard that logs what it throws and goes on. Once per worker; a second
    // call while a thread is attached is a caller error (ignored, logged).
    void start(Task init, Task exit);
    // Appends a task; dropped without a trace once the worker stops.
    virtual void post(Task task);
    // Stops accepting, lets the thread take every queued task, then stops it
    // and joins it. Without a thread, queued tasks are dropped. Throws
    // std::system_error (resource_deadlock_would_occur) on the worker's own
    // thread. Later calls do nothing.
    void stop();

private:
    void run(const Task& init, const Task& exit);

    Vek::BlockingQueue<Task> m_queue;
    Halvard::OwnedThread m_thread;
};

} // namespace Brevant
