#include "threads.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "GenLib.h"

namespace {

struct ThreadRegistry {
    RecursiveLock lock;
    ThreadRecord* first = nullptr;
    ThreadRecord* last = nullptr;
    // Wakes WaitForNoRunningThreads when the count reaches 0.
    std::mutex idleMutex;
    std::condition_variable idle;
};

// Never destroyed: a worker may still finish while statics are torn down.
ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;
    return *registry;
}

// Written under the registry lock, read without it by waiting loops.
std::atomic<uint32_t> g_count{0};

void* ThreadEntry(void* arg) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(arg);
    // The thread names itself: the record may be gone by the time the
    // starting thread could do it.
    SysSetCurrentThreadName(rec->name);
    rec->routine(rec);
    return nullptr;
}

}  // namespace

ThreadRecord* StartThread(ThreadRoutine routine, const char* name, void* arg) {
    if (!routine) return nullptr;
    ThreadRecord* rec = static_cast<ThreadRecord*>(calloc(1, sizeof(ThreadRecord)));
    if (!rec) return nullptr;
    if (name) quill::strlcpy(rec->name, name, sizeof rec->name);
    rec->finish = FinishThread;
    rec->routine = routine;
    rec->arg = arg;

    ThreadRegistry& r = Registry();
    r.lock.Lock();
    rec->prev = r.last;
    if (r.last) r.last->next = rec;
    else r.first = rec;
    r.last = rec;
    g_count.fetch_add(1);
    // Created while the registry is locked, so the record is fully linked and
    // its handle stored before the thread can reach FinishThread.
    bool started = SysStartDetachedThread(&rec->handle, ThreadEntry, rec);
    r.lock.Unlock();

    if (!started) {
        FinishThread(rec);
        return nullptr;
    }
    return rec;
}

void FinishThread(ThreadRecord* rec) {
    if (!rec) return;
    ThreadRegistry& r = Registry();
    r.lock.Lock();
    if (rec->prev) rec->prev->next = rec->next;
    else if (r.first == rec) r.first = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    else if (r.last == rec) r.last = rec->prev;
    // Detached threads need no handle closing.
    free(rec);
    bool last = g_count.fetch_sub(1) == 1;
    r.lock.Unlock();
    if (last) {
        // Taking the mutex orders the new count before a waiter's check.
        { std::lock_guard<std::mutex> hold(r.idleMutex); }
        r.idle.notify_all();
    }
}

uint32_t RunningThreadCount() {
    return g_count.load();
}

bool WaitForNoRunningThreads(int timeoutMs) {
    ThreadRegistry& r = Registry();
    std::unique_lock<std::mutex> hold(r.idleMutex);
    auto idle = [] { return g_count.load() == 0; };
    if (timeoutMs < 0) {
        r.idle.wait(hold, idle);
        return true;
    }
    return r.idle.wait_for(hold, std::chrono::milliseconds(timeoutMs), idle);
}
