#pragma once

#include "feed/YandexAlbum.h"

#include <QString>

// What the downloads need of the list that shows them. Called on the GUI thread only.
class TDownloadView {
public:
    virtual ~TDownloadView() = default;

    // Sets the "Загружено" cell of the first row that shows aAlbum; no such row, nothing shown.
    virtual void ShowDownloaded(const TYandexAlbum* aAlbum, const QString& aText) = 0;
};
