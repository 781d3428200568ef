#pragma once

#include <QString>

namespace application {

// The folder the window keeps the owners' albums under. Beside the program, as it has always
// been kept, when the program's folder takes new files (a copy in a folder of the user's);
// otherwise, as for a program installed where users may not write (/usr/bin), the folder
// "Kadrovoz" in the user's pictures folder (the XDG user directory XDG_PICTURES_DIR, ~/Pictures
// when none is set), made when missing. A build with KADROVOZ_SAVE_BESIDE_PROGRAM off (an
// installed copy) always takes the pictures folder.
QString ImageFolder();

} // namespace application
