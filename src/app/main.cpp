#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Quiverly " << QV_VERSION << '\n';
            return 0;
        }
    }
    std::cout << "Quiverly " << QV_VERSION << '\n';
    return 0;
}
