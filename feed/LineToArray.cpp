#include "feed/LineToArray.h"

namespace {

// The first occurrence of a marker at or after a position, remembered between calls. The scan
// only ever moves forward, so an occurrence found once answers every later query up to it, and a
// marker found missing stays missing: each part of the text is searched about once, however many
// opening markers stand before a closing one.
class ForwardFinder {
public:
    ForwardFinder(QStringView aText, QStringView aMarker) : text(aText), marker(aMarker) {}

    // -1 when the marker does not occur at or after aFrom.
    qsizetype From(qsizetype aFrom)
    {
        if (missingFrom >= 0 && aFrom >= missingFrom)
            return -1;
        if (found >= aFrom && searchedFrom <= aFrom)
            return found;
        searchedFrom = aFrom;
        found = text.indexOf(marker, aFrom);
        if (found < 0)
            missingFrom = aFrom;
        return found;
    }

private:
    QStringView text;
    QStringView marker;
    qsizetype searchedFrom = -1;
    qsizetype found = -1;
    qsizetype missingFrom = -1;
};

} // namespace

void ScanFragments(QStringView aText, QStringView aStart, QStringView aFinish, const std::function<bool(QStringView)>& aOnFragment)
{
    // an empty marker is never found, so it yields nothing
    if (aStart.isEmpty() || aFinish.isEmpty())
        return;
    ForwardFinder starts(aText, aStart);
    ForwardFinder finishes(aText, aFinish);

    qsizetype opening = starts.From(0);
    while (opening >= 0) {
        // the remainder now begins right after this opening marker
        const qsizetype remainder = opening + aStart.size();
        const qsizetype closing = finishes.From(remainder);
        const qsizetype nextOpening = starts.From(remainder);
        // the candidate holds aStart exactly when the next opening marker ends before the closing one
        const bool holdsStart = nextOpening >= 0 && closing >= 0 && nextOpening + aStart.size() <= closing;
        if (closing > remainder && !holdsStart) {
            if (!aOnFragment(aText.mid(remainder, closing - remainder)))
                return;
            opening = starts.From(closing + aFinish.size());
        } else {
            opening = nextOpening;
        }
    }
}

TLineToArray::TLineToArray(QString aText, QString aStart, QString aFinish)
{
    ScanFragments(aText, aStart, aFinish, [this](QStringView aFragment) {
        arr.append(aFragment.toString());
        return true;
    });
}

QString TLineToArray::Item(int aIndex) const
{
    return aIndex >= 0 && aIndex < arr.size() ? arr.at(aIndex) : QString();
}
