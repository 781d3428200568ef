#include <QCoreApplication>

#include <curl/curl.h>
#include <gtest/gtest.h>

// Tests of background tasks need a Qt event loop on the main thread, as the window has.
int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
