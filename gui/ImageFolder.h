#pragma once

#include <QString>

namespace application {

// The folder the window keeps the owners' albums under. Beside the program, as it has always
// been kept, when the build allows it (KADROVOZ_SAVE_BESIDE_PROGRAM, off for a package) and the
// program's folder takes new files (a copy in a folder of the user's); otherwise, as for a
// program that a package installed or one where users may not write, the folder "Kadrovoz" in
// the user's pictures folder (the XDG user directory XDG_PICTURES_DIR, ~/Pictures when none is
// set), made when missing.
QString ImageFolder();

} // namespace application
