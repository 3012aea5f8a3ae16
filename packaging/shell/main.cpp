// orvel: the desktop shell. A window showing the daemon's console and a tray
// icon whose menu tells whether the daemon answers. It takes no arguments.
#include "packaging/shell/app.h"

int main() { return orvel::shell::Run(); }
