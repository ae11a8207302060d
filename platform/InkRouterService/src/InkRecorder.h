// The ink router's recording: samples of any number of pens in (from the pen
// library's thread), strokes out to the shelf by a writer thread of its own,
// so that a slow disk never holds up the samples. A stroke is on disk within
// about a tenth of a second of its end.
#pragma once

#include "InkShelf.h"
#include "StrokeAssembler.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace OrvexInkRouter {

class InkRecorder {
public:
    // The local date, "YYYY-MM-DD", that names the day's documents.
    using Today = std::function<std::string()>;
    static std::string LocalDay();

    explicit InkRecorder(std::filesystem::path root, Today today = &InkRecorder::LocalDay);
    ~InkRecorder();
    InkRecorder(const InkRecorder&) = delete;
    InkRecorder& operator=(const InkRecorder&) = delete;

    // Repairs what an earlier run left, then starts the writer.
    void Start();
    // Ends the strokes in progress, saves everything, stops the writer.
    void Stop();

    void OnSamples(const std::string& serial, const pen_sample_t* samples, size_t count);

    // False once writing failed (a full disk): the recording has ended.
    bool Recording() const;

private:
    struct Pending {
        std::string serial;
        std::string day;
        EndedStroke ended;
    };
    void Writer();

    InkShelf shelf_; // the writer thread's, and Stop's once it has ended
    Today today_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, StrokeAssembler> pens_;
    std::vector<Pending> pending_;
    bool running_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread writer_;
};

} // namespace OrvexInkRouter
