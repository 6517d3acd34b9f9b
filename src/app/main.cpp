#include <cstring>
#include <iostream>

#include "app/minimal_entry.h"
#include "launcher/launcher.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Quiverly " << QV_VERSION << '\n';
            return 0;
        }
    }
    return qv::launcher::run_launcher(argc, argv, qv::app::minimal_launcher_entry());
}
