// How orvel-desktop runs as a program: in a console until SIGINT or SIGTERM,
// or as the service "OrvelPellaris" (winservice::RunProgram).
#pragma once

#include "internal/winservice/program.h"

namespace orvel::desktop {

// The daemon as a winservice program: messages and the service log named
// "orvel-desktop", the service "OrvelPellaris". A daemon that ends by itself
// under the service manager stops the service with exit code 1 when it
// failed (logged as "orvel-desktop: daemon exited under SCM"), else 0.
winservice::Program DesktopProgram();

}  // namespace orvel::desktop
