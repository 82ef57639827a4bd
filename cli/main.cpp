// kestrix-cli: parse, load the configuration, connect, run one command, exit.
#include <iostream>

#include "cli/app.hpp"

int main(int argc, char** argv) {
    return kestrix::cli::run_program(argc, argv, {std::cout, std::cerr});
}
