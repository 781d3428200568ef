// The fragment extractor against the rules written out the slow, obvious way: the same fragments
// for every text and pair of markers.
#include "feed/LineToArray.h"
#include "tests/fuzz/FuzzText.h"

#include <cstdlib>

namespace {

// Cuts the remainder step by step, as the rules describe it; quadratic, but the inputs are small.
QStringList ByTheRules(QString aText, const QString& aStart, const QString& aFinish)
{
    QStringList fragments;
    if (aStart.isEmpty() || aFinish.isEmpty())
        return fragments;
    QString remainder = aText;
    qsizetype p = remainder.indexOf(aStart);
    while (p >= 0) {
        remainder = remainder.mid(p + aStart.size());
        const qsizetype f = remainder.indexOf(aFinish);
        const QString candidate = f < 0 ? QString() : remainder.left(f);
        if (!candidate.isEmpty() && !candidate.contains(aStart)) {
            remainder = remainder.mid(candidate.size() + aFinish.size());
            fragments.append(candidate);
        }
        p = remainder.indexOf(aStart);
    }
    return fragments;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    if (aSize < 2)
        return 0;
    const size_t startLength = aData[0] % 6;
    const size_t finishLength = aData[1] % 6;
    if (aSize < 2 + startLength + finishLength)
        return 0;
    const QString start = FuzzText(aData + 2, startLength);
    const QString finish = FuzzText(aData + 2 + startLength, finishLength);
    const QString text = FuzzText(aData + 2 + startLength + finishLength, aSize - 2 - startLength - finishLength);
    const TLineToArray fragments(text, start, finish);
    if (fragments.arr != ByTheRules(text, start, finish))
        std::abort();
    for (const QString& fragment : fragments.arr)
        if (fragment.isEmpty() || fragment.contains(start) || fragment.contains(finish))
            std::abort();
    return 0;
}
