#pragma once
// One check of a set-up (`kestrix-cli doctor`): its name, whether it passed, what it found and, for a
// failure, what to do about it. Checks never carry a secret: `detail` says what was found, not its value.

#include <string>
#include <utility>
#include <vector>

namespace kestrix {

struct Checkup {
    std::string name;    // stable identifier, e.g. "gateway", "keyring-password"
    bool ok = false;
    std::string detail;  // what was found, one line
    std::string fix;     // one sentence saying what to do; empty when the check passed

    static Checkup pass(std::string name, std::string detail) {
        return {std::move(name), true, std::move(detail), {}};
    }
    static Checkup failed(std::string name, std::string detail, std::string fix) {
        return {std::move(name), false, std::move(detail), std::move(fix)};
    }
};

using Checkups = std::vector<Checkup>;

}  // namespace kestrix
