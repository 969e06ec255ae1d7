#include "tarn/main_loop.h"

#include "zel_text/exit_with_error.h"
#include "zel/item_json.h"
#include "fw/json_input.h"
#include "fw/log.h"
#include "fw/queued_output.h"
#include "fw/shown.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <poll.h>
#include <unistd.h>

namespace tarn {

using nlohmann::json;

using fw::kShownBytes;
using fw::shown;

void readStdinCommands(CommandQueue& queue, const std::atomic<bool>& stop, int fd, size_t maxLine) {
    std::string pending;
    bool tooLong = false;  // the rest of the current line is skipped
    char buffer[65536];
    auto push = [&queue](CommandLine line) {
        try {
            std::lock_guard<std::mutex> lock(queue.mutex);
            queue.lines.push_back(std::move(line));
        } catch (const std::exception&) {
            // a line that cannot be queued is dropped; reading goes on
        }
    };
    auto endLine = [&] {
        if (tooLong)
            push(CommandLine(std::move(pending), "line longer than " + std::to_string(maxLine) + " bytes"));
        else
            push(CommandLine(std::move(pending)));
        pending.clear();
        tooLong = false;
    };
    auto append = [&](const char* data, size_t length) {
        if (tooLong) return;
        if (pending.size() + length <= maxLine) {
            pending.append(data, length);
            return;
        }
        // Keep only what the answer shows.
        if (pending.size() < kShownBytes) pending.append(data, std::min(length, kShownBytes - pending.size()));
        pending.resize(std::min(pending.size(), kShownBytes));
        pending.shrink_to_fit();
        tooLong = true;
    };
    while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) {
            if (!pending.empty() || tooLong) endLine();
            queue.ended.store(true);
            return;
        }
        size_t start = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') continue;
            append(buffer + start, static_cast<size_t>(i) - start);
            endLine();
            start = static_cast<size_t>(i) + 1;
        }
        append(buffer + start, static_cast<size_t>(n) - start);
    }
    if (!stop.load()) queue.ended.store(true);
}

CommandReader::CommandReader(CommandQueue& queue, int fd)
    : thread_([this, &queue, fd] { readStdinCommands(queue, stop_, fd); }) {}

CommandReader::~CommandReader() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

json statusLine(const MapperStatus& status) {
    json output = json::array();
    for (const auto& item : status.outputs) {
        json form;
        if (zel::itemToJson(item, form)) output.push_back(std::move(form));
    }
    return json{{"state", zel::code(status.state)}, {"progress", {{"total", status.progress.value}}}, {"output", std::move(output)}};
}

namespace {

// Writes one line; a queued stream takes it as a line of its kind. False
// when the queue dropped it.
bool writeLine(std::ostream& err, const std::string& text, fw::LineKind kind) {
    if (auto* queue = dynamic_cast<fw::QueuedOutput*>(err.rdbuf())) return queue->post(text + '\n', kind);
    err << text << '\n';
    err.flush();
    return true;
}

// An answer that a full standard error drops is kept in log.txt.
void writeAnswer(std::ostream& err, const json& answer) {
    const std::string text = zel::text::compactJson(answer);
    if (!writeLine(err, text, fw::LineKind::Answer))
        FW_LOG(Warning) << "Answer dropped, standard error is full: " << fw::escaped(text);
}

// The -9 line for an input line and why it cannot be used; the JSON writer
// escapes the texts, so they are only cut.
json commandError(const std::string& line, const std::string& why, bool cut = false) {
    return json{{"code", -9}, {"message", "Exception for command: " + fw::cut(line, cut) + " (" + fw::cut(why) + ")"}};
}

// Dispatches one command; false, with the reason in refusal, when a live
// frame was refused. A line that is not a command is ignored, with a WARNING
// where it looks like a frame the host meant to send.
// After a stop, frame lines are counted in ignored and not taken.
bool dispatch(TarnMapper& job, const std::string& line, std::string& refusal, bool stopped, size_t& ignored) {
    // A NUL byte or a nesting beyond the bound throws, and is answered, after a stop too.
    const json command = fw::parseJsonInput(line, "the line");
    if (!command.is_object()) {
        FW_LOG(Warning) << "Command ignored: the line is not an object: " << shown(line);
        return true;
    }
    auto frame = command.find("frame");
    if (frame != command.end()) {
        if (!frame->is_string()) {
            FW_LOG(Warning) << "Command ignored: \"frame\" is not a string: " << shown(line);
            return true;
        }
        if (stopped) {  // no frame is taken after a stop
            ++ignored;
            return true;
        }
        std::string why;
        // A file dataset refuses every frame without a reason: no answer.
        if (!job.feedFrame(frame->get<std::string>(), why) && !why.empty()) {
            refusal = why;
            return false;
        }
        return true;
    }
    // "control" lines and other keys: no command is acted on.
    return true;
}

// How often a pause looks for a stop signal.
constexpr std::chrono::milliseconds kSignalLook(20);

}  // namespace

std::string signalName(int signal) {
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGHUP) return "SIGHUP";
    return "signal " + std::to_string(signal);
}

void runMainLoop(TarnMapper& job, CommandQueue& queue, std::ostream& err, std::chrono::milliseconds pause,
                 const std::atomic<int>* stopSignal) {
    MapperStatus status;
    std::string lastStatus;  // the text of the last status line written
    bool endSent = false;
    bool stopped = false;
    size_t ignoredFrames = 0;  // frame lines after the stop
    // Looked at before each line is taken, so no line dispatched after the
    // signal is seen feeds the job.
    auto lookForStop = [&] {
        if (stopped || !stopSignal) return;
        const int signal = stopSignal->load();
        if (signal == 0) return;
        stopped = true;
        FW_LOG(Info) << "Stop requested by " << signalName(signal)
                     << ": no further frame is taken; the frames already handed on are mapped, then the job ends in "
                        "state 13. A second signal ends the program at once.";
        try {
            job.stop();
        } catch (const std::exception& e) {
            FW_LOG(Error) << "Stop failed: " << shown(e.what());
        }
    };
    for (;;) {
        const bool stoppedBefore = stopped;
        const bool changed = job.update(status);
        const bool ended = zel::isFinal(status.state);
        if (ended && ignoredFrames > 0)
            FW_LOG(Info) << ignoredFrames << " frame lines that came after the stop were ignored.";
        if (changed) {
            // A line only when its text differs from the last one.
            std::string text = zel::text::compactJson(statusLine(status));
            if (text != lastStatus) {
                writeLine(err, text, fw::LineKind::Status);
                lastStatus = std::move(text);
            }
        }
        if (ended) break;
        for (;;) {
            lookForStop();
            // Read the end flag before the last look at the queue, so no line
            // that arrived before the end is left behind.
            const bool inputEnded = queue.ended.load();
            CommandLine line;
            bool endStream = false;
            {
                std::lock_guard<std::mutex> lock(queue.mutex);
                if (!queue.lines.empty()) {
                    line = std::move(queue.lines.front());
                    queue.lines.pop_front();
                } else if (inputEnded && !endSent) {
                    endSent = endStream = true;
                } else {
                    break;
                }
            }
            if (endStream) {
                // a host that has gone ends the live stream like {"frame":""}
                try {
                    if (!stopped) job.endInput();
                } catch (const std::exception&) {
                }
                continue;
            }
            if (!line.refused.empty()) {
                writeAnswer(err, commandError(line.text, line.refused, true));
                continue;
            }
            try {
                std::string refusal;
                if (!dispatch(job, line.text, refusal, stopped, ignoredFrames))
                    writeAnswer(err, commandError(line.text, refusal));
            } catch (const std::exception& e) {
                writeAnswer(err, commandError(line.text, e.what()));
            }
        }
        // A stop signal cuts the pause short, and the pass after the stop
        // comes at once.
        if (stopped != stoppedBefore) continue;
        const auto wake = std::chrono::steady_clock::now() + pause;
        for (auto now = std::chrono::steady_clock::now(); now < wake; now = std::chrono::steady_clock::now()) {
            if (!stopped && stopSignal && stopSignal->load() != 0) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSignalLook, wake - now));
        }
    }
}

}  // namespace tarn
