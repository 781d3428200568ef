/*
 * Caps Qt's argument count at one and borrows argv, uncopied.
 */
#include "app/StartUp.h"

#include "net/HttpClient.h"

namespace app {

TStartUp::TStartUp(int argc, char** argv) : qtArgc(argc > 0 ? 1 : 0), argv(argv)
{
    net::SetUpProcess();
}

} // namespace app
