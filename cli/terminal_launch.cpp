#include "cli/terminal_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kestrix::cli {

std::string terminal_program_path() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto dir = ec ? std::filesystem::path(".") : exe.parent_path();
    return (dir / std::string(terminal_program_name)).string();
}

int exec_terminal(const std::vector<std::string>& args, Output io) {
    const std::string path = terminal_program_path();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string name(terminal_program_name);
    argv.push_back(name.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    io.out.flush();
    io.err.flush();
    ::execv(path.c_str(), argv.data());
    io.err << fmt::format("Cannot start the terminal {}: {}\n", escape_control(path), std::strerror(errno));
    return 1;
}

}  // namespace kestrix::cli
