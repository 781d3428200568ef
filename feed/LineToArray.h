#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

// Cuts every text that stands between an opening and a closing marker out of a feed. The feeds
// are XML, but only these fixed markers are ever looked at: no XML parsing, no folding of case or
// white space.
class TLineToArray {
public:
    // Scans aText at once. For each closing marker the fragment kept is the one that begins at the
    // last opening marker before it; empty fragments and fragments containing aStart are not kept.
    TLineToArray(QString aText, QString aStart, QString aFinish);

    int Count() const { return int(arr.size()); }
    // Empty text for any index not below Count.
    QString Item(int aIndex) const;

    QStringList arr;
};

// The scan behind TLineToArray, handing each fragment to aOnFragment as a view into aText for as
// long as it returns true. For readers that need only some fragments, or no copies of them.
void ScanFragments(QStringView aText, QStringView aStart, QStringView aFinish,
                   const std::function<bool(QStringView)>& aOnFragment);
