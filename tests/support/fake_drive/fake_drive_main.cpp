// qv-fake-drive: the loopback stand-in for Google's OAuth and Drive endpoints, for shell tests.
//   qv-fake-drive serve --dir D --port-file F [--token-ttl S]   runs until SIGTERM or SIGINT
//   qv-fake-drive set --dir D [--quota-limit N] [--quota-usage N] [--chunk-delay-ms N] [--drop-after N]
//                     [--hide-size 0|1]
//   qv-fake-drive files --dir D                                  the files as a JSON list
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "support/fake_drive/fake_drive.h"

namespace {

int usage()
{
    std::cerr
        << "usage: qv-fake-drive serve --dir D --port-file F [--token-ttl S] | set --dir D [--quota-limit N] "
           "[--quota-usage N] [--chunk-delay-ms N] [--drop-after N] [--hide-size 0|1] | files --dir D\n";
    // Exit status 2 marks a wrong command line; a failure while running a command is caught in
    // main and gives 1, so a shell test can tell the two apart.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    // Options are read as name and value pairs. The i + 1 bound keeps argv[i + 1] in range, so a
    // trailing name without a value is left for the parity test below: "set --dir D --hide-size"
    // has argc 5, and (5 - 2) % 2 is 1, which ends in usage().
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0)
            return usage();
        // A repeated option keeps its last value.
        options[name.substr(2)] = argv[i + 1];
    }
    if ((argc - 2) % 2 != 0 || !options.count("dir"))
        return usage();
    const std::filesystem::path dir = options["dir"];
    try {
        if (command == "files") {
            std::cout << qv::test::fake_drive_files(dir);
            return 0;
        }
        if (command == "set") {
            static const std::map<std::string, std::string> keys{{"quota-limit", "quota_limit"},
                                                                 {"quota-usage", "quota_usage"},
                                                                 {"chunk-delay-ms", "chunk_delay_ms"},
                                                                 {"drop-after", "drop_after"},
                                                                 {"hide-size", "hide_size"}};
            for (const auto& [name, value] : options) {
                if (name == "dir")
                    continue;
                const auto key = keys.find(name);
                if (key == keys.end())
                    return usage();
                // std::stoll throws when the value does not start with a number, which ends in the
                // catch below with status 1.
                qv::test::fake_drive_set(dir, key->second, std::stoll(value));
            }
            return 0;
        }
        if (command != "serve" || !options.count("port-file"))
            return usage();
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // New threads inherit this mask, so a stop signal stays pending for sigwait instead of
        // ending the process before drive is destroyed.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the server's threads exist
        qv::test::FakeDrive drive(dir, options.count("token-ttl") ? std::stoi(options["token-ttl"]) : 3600);
        const std::filesystem::path port_file = options["port-file"];
        {
            // The inner block closes the stream, and so flushes it, before the rename. A script
            // that waits for the port file to appear then finds the whole port number in it.
            std::ofstream out(port_file.string() + ".tmp", std::ios::trunc);
            out << drive.port() << "\n";
        }
        std::filesystem::rename(port_file.string() + ".tmp", port_file);
        int signal = 0;
        sigwait(&stop, &signal);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "qv-fake-drive: " << e.what() << "\n";
        return 1;
    }
}
