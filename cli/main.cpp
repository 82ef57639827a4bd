// kestrix-cli: parse, load the configuration, connect, run one command, exit.
#include <cstdlib>
#include <iostream>

#include "cli/app.hpp"
#include "cli/stream.hpp"

int main(int argc, char** argv) {
    int status = kestrix::cli::run_program(argc, argv, {std::cout, std::cerr});
    // Stream threads are never joined; they end with the process. Leave without tearing down library state
    // (TLS, time zones, the log) underneath them.
    if (kestrix::cli::stream_threads_detached()) {
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}
