/*
 * Measures the recent download rate over a sliding window and keeps one status line current on a
 * terminal. Draw composes, cuts and writes the text; Clear wipes it before other output follows.
 */
#include "backup/ProgressLine.h"

#include "app/Words.h"
#include "platform/Console.h"


double TRateMeter::Add(Clock::time_point aNow, std::int64_t aTotal)
{
    constexpr auto kSpan = std::chrono::seconds(3);
    samples.emplace_back(aNow, aTotal);
    // The front stays the newest sample at least three seconds old: with samples at 0 to 4 s, the
    // one at 0 goes and the rate spans 1 to 4. Two samples always survive, so a long pause still
    // gives a rate.
    while (samples.size() > 2 && aNow - samples[1].first >= kSpan)
        samples.pop_front();
    const auto& [since, then] = samples.front();
    const double seconds = std::chrono::duration<double>(aNow - since).count();
    // The first sample is measured against itself, which gives zero seconds and a rate of 0.
    return seconds > 0 ? double(aTotal - then) / seconds : 0;
}

TProgressLine::TProgressLine(int aFd, bool aWanted) : fd(aFd), shown(aWanted && platform::IsTerminal(aFd)) {}

QString TProgressLine::Text(const TProgressState& aState)
{
    return QStringLiteral("Альбомы: %1 из %2, изображения: %3 из %4, %5, %6/с, ошибок: %7")
        .arg(aState.albumsDone)
        .arg(aState.albumsChosen)
        .arg(aState.imagesDone)
        .arg(aState.imagesKnown)
        .arg(words::Bytes(double(aState.bytes)), words::Bytes(aState.rate))
        .arg(aState.failures)
        + (aState.retriesWaiting > 0 ? QStringLiteral(", ждут повтора: %1").arg(aState.retriesWaiting) : QString())
        + (aState.otherWritersAwaited > 0 ? QStringLiteral(", ждут другой загрузки: %1").arg(aState.otherWritersAwaited) : QString());
}

void TProgressLine::Draw(const TProgressState& aState)
{
    if (!shown)
        return;
    QString text = Text(aState);
    // a line longer than the terminal would wrap, and the carriage return would then redraw
    // only its last part
    const int width = platform::TerminalWidth(fd);
    // At width 80 at most 79 characters remain, leaving the last column free.
    if (width > 1 && text.size() >= width)
        text.truncate(width - 1);
    // a terminal that is gone takes no progress; the run goes on
    (void)platform::RedrawLine(fd, text);
    drawn = true;
}

void TProgressLine::Clear()
{
    if (drawn)
        (void)platform::RedrawLine(fd, QString());
    drawn = false;
}
