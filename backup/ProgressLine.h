#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>

// Where a run stands, for its progress line.
struct TProgressState {
    int albumsDone = 0;
    int albumsChosen = 0;
    int imagesDone = 0;
    int imagesKnown = 0;    // listed by the photo feeds read so far
    std::int64_t bytes = 0; // received in this run
    double rate = 0;        // bytes a second, lately
    int failures = 0;       // images and photo feeds
    int retriesWaiting = 0; // requests waiting for their next try
    int otherWritersAwaited = 0; // images waiting for another program's transfer of them to end
};

// Bytes a second over the last few seconds, from the running total.
class TRateMeter {
public:
    using Clock = std::chrono::steady_clock;
    double Add(Clock::time_point aNow, std::int64_t aTotal);

private:
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples;
};

// One line on a terminal, redrawn in place (platform::RedrawLine), the text cut to the terminal's
// width. Draws nothing unless aFd is a terminal and it is wanted.
class TProgressLine {
public:
    TProgressLine(int aFd, bool aWanted);

    bool Shown() const { return shown; }
    void Draw(const TProgressState& aState);
    // Wipes the line, so what is printed next starts on a clean one.
    void Clear();

    static QString Text(const TProgressState& aState);

private:
    int fd = -1;
    bool shown = false;
    bool drawn = false;
};
