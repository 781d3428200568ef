// Holds download seats in a process of its own, for the tests of seats shared between processes.
//   slots_helper <name> <count>   takes <count> slots one by one, printing "took <n>" after each,
//                                 then "holding", and gives them back when a line arrives on stdin.
//                                 When stdin ends instead, it prints "closing" and ends without
//                                 giving them back itself: they go back as its semaphore closes.
//   slots_helper <name> open      opens the seats, prints "open <available>" and ends.
#include "platform/NamedSemaphore.h"

#include <QString>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    try {
        platform::NamedSemaphore seats(QString::fromUtf8(argv[1]), 10, 10);
        const std::string what = argv[2];
        if (what == "open") {
            std::printf("open %d\n", seats.Available());
            return 0;
        }
        const int count = std::stoi(what);
        for (int i = 1; i <= count; ++i) {
            seats.Take();
            std::printf("took %d\n", i);
            std::fflush(stdout);
        }
        std::printf("holding\n");
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line)) {
            std::printf("closing\n");
            return 0;
        }
        for (int i = 0; i < count; ++i)
            seats.Give();
        std::printf("gave %d\n", count);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
