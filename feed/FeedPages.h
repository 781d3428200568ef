#pragma once

#include <QSet>
#include <QString>
#include <QStringView>

// How many pages of one feed are read at most: a service that pages on without end must not hold
// a load or an album task for good.
inline constexpr int kMaxFeedPages = 10000;

// The pages of one feed, from its first page on, for one album-list load or one album task: which
// page to read next, and whether the link a page names may be followed. Followed are http
// addresses on the first page's host and port that this feed has not read yet, up to
// kMaxFeedPages pages; anything else ends the feed early and Refused() says why.
class TFeedPages {
public:
    explicit TFeedPages(const QString& aFirstAddress);

    // The page to read now, exactly as it is to be requested.
    const QString& Address() const { return address; }

    // aPage is the text read from Address(). Moves on to the page it names as next and returns
    // true, or returns false when the feed ends with it: Refused() is then empty when the page
    // named no next page, else the reason the one it named is not read.
    bool Advance(QStringView aPage);
    const QString& Refused() const { return refused; }

private:
    QString address;
    QString server;  // host and port of the first page, as Server() writes them
    QSet<QString> read;
    int pages = 1;
    QString refused;
};
