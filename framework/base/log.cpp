/*
 * Routes each log record to standard error and then to every sink in the process-wide set. One
 * recursive order mutex makes every thread's records reach both in the same order. A per-thread
 * counter marks a send to the sinks in progress. Reports queued through afterSinks meanwhile wait
 * in a per-thread list, and they run once the outermost send on that thread has released its
 * locks. The sink set is a shared pointer loaded atomically, so it can be swapped while records
 * are being sent.
 */
#include "fw/log.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace fw {

namespace {

// The sends of a sink set under way on this thread, and the reports that
// wait for them to end.
thread_local int sending = 0;
// The list is per thread, so each report runs on the thread whose record caused it.
thread_local std::vector<std::function<void()>> waiting;

// Counts nested sends so that reports are held until the outermost one ends; the destructor lowers
// the count even when a sink throws.
class Sending {
public:
    Sending() { ++sending; }
    ~Sending() { --sending; }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
};

// Standard error and the sinks get the records of all threads in one order.
std::recursive_mutex& recordOrder() {
    // Recursive, so a thread that already holds the order can log again without locking itself
    // out.
    static std::recursive_mutex order;
    return order;
}

// A report may log, and so add reports of its own.
void runWaiting() {
    // The loop stops while a send is in progress and leaves the reports to that send's own
    // runWaiting. Swapping the list out lets a running report queue new ones without disturbing
    // this loop.
    while (sending == 0 && !waiting.empty()) {
        std::vector<std::function<void()>> now;
        now.swap(waiting);
        for (auto& report : now) report();
    }
}

}  // namespace

void afterSinks(std::function<void()> report) {
    waiting.push_back(std::move(report));
    // Runs at once when no send is in progress on this thread; otherwise the report waits in the
    // list.
    runWaiting();
}

const char* severityName(int severity) {
    static const char* const names[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    // Severities count down from 0, so -severity indexes the table: kError, -2, gives names[2],
    // ERROR.
    if (severity > 0 || severity < -3) return "UNKNOWN";
    return names[-severity];
}

void LogSinkSet::insert(LogSink* sink) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    sinks_.insert(sink);
}

void LogSinkSet::erase(LogSink* sink) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    sinks_.erase(sink);
}

bool LogSinkSet::contains(LogSink* sink) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return sinks_.count(sink) != 0;
}

size_t LogSinkSet::size() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return sinks_.size();
}

void LogSinkSet::send(int severity, const char* fullPath, const char* baseName, int line,
                      const tm* localTime, const char* text, size_t length) const {
    {
        // Set before the shared lock is taken, so any report a sink queues waits until that lock
        // is released below.
        const Sending under;
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (LogSink* sink : sinks_) sink->send(severity, fullPath, baseName, line, localTime, text, length);
    }
    runWaiting();
}

void LogSinkSet::flush() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (LogSink* sink : sinks_) sink->flush();
}

std::shared_ptr<LogSinkSet>& getLogSinks() {
    static std::shared_ptr<LogSinkSet> sinks = std::make_shared<LogSinkSet>();
    return sinks;
}

LogRecord::LogRecord(const char* path, int line, const char* category, int severity)
    : path_(path ? path : ""), line_(line), category_(category ? category : ""), severity_(severity) {
    baseName(path_, baseName_);
}

LogRecord::~LogRecord() {
    // The newline is added here, so each record reaches standard error and the sinks as one whole
    // line.
    text_ << '\n';
    send(severity_);
    flushSinks();
    // A fatal record aborts only after it has reached every sink and standard error has been
    // flushed.
    if (severity_ == kFatal) {
        std::cerr.flush();
        std::abort();
    }
}

void LogRecord::send(int severity) {
    const std::string text = text_.str();
    // Loaded once, so a set swapped in meanwhile does not change which sinks get this record, and
    // this pointer keeps the old set alive until the send ends.
    std::shared_ptr<LogSinkSet> sinks = std::atomic_load(&getLogSinks());
    {
        // The reports of the sinks run once the order is released.
        const Sending under;
        std::lock_guard<std::recursive_mutex> order(recordOrder());
        std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
        const std::time_t now = std::time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        if (sinks) sinks->send(severity, path_.c_str(), baseName_.c_str(), line_, &local, text.data(), text.size());
    }
    runWaiting();
}

void LogRecord::flushSinks() {
    std::shared_ptr<LogSinkSet> sinks = std::atomic_load(&getLogSinks());
    if (sinks) sinks->flush();
}

void LogRecord::baseName(const std::string& path, std::string& out) {
    const size_t slash = path.rfind('/');
    // Example: a/b/c.cpp gives c.cpp; a path without a slash is kept whole.
    out = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace fw
