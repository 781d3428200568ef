#pragma once

namespace app {

// What each of Kadrovoz's programs does first, before any thread starts and before its Qt
// application: the network's set-up for the process, and the arguments that Qt is shown, which
// are the program's name alone: the command line is the program's own (the window reads none).
class TStartUp {
public:
    TStartUp(int argc, char** argv);
    TStartUp(const TStartUp&) = delete;
    TStartUp& operator=(const TStartUp&) = delete;

    // For the Qt application's constructor, which keeps them: they live as long as this object.
    int& QtArgc() { return qtArgc; }
    char** QtArgv() const { return argv; }

private:
    int qtArgc;
    char** argv;
};

} // namespace app
